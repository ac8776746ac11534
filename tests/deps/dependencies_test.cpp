// The two dependencies that come from npm tarballs are real and usable: a
// broken fetch, an ABI mismatch or a missing SONAME fails here first.
#include <gtest/gtest.h>

#include <onnxruntime_c_api.h>
#include <whisper.h>

#include <string>

TEST(Dependencies, OnnxRuntimeCreatesAnEnvironment) {
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(std::string(base->GetVersionString()), "1.29.0");
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  ASSERT_NE(api, nullptr);
  OrtEnv* env = nullptr;
  OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "deps-test", &env);
  ASSERT_EQ(status, nullptr) << api->GetErrorMessage(status);
  ASSERT_NE(env, nullptr);
  api->ReleaseEnv(env);
}

TEST(Dependencies, WhisperGivesContextAndDecodingParameters) {
  whisper_context_params cparams = whisper_context_default_params();
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(params.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_GT(whisper_lang_max_id(), 90);
  EXPECT_EQ(whisper_lang_id("en"), 0);
  // A missing model file is an error, not a crash.
  EXPECT_EQ(whisper_init_from_file_with_params("/nonexistent/ggml-none.bin", cparams), nullptr);
}
