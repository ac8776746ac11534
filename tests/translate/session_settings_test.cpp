// Inference session settings: thread and spinning rules, the options object,
// the shared environment and session creation on real ONNX Runtime.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/translate/marian_fixtures.hpp"
#include "translate/onnx_session.hpp"
#include "translate/session_settings.hpp"

namespace velmira {
namespace {

TEST(SessionSettings, IntraOpThreadsFromTheVariable) {
  struct Case {
    std::optional<std::string> value;
    int threads;
  };
  const Case cases[] = {
      {std::nullopt, 2}, {"0", 1}, {"1", 1}, {"3", 3}, {"4", 4}, {"64", 4}, {"+3", 3},
      {"18446744073709551615", 4}, {"18446744073709551616", 2}, {"-1", 2}, {" 3", 2}, {"3 ", 2},
      {"three", 2}, {"", 2}, {"+", 2}, {"-", 2}, {"++3", 2}, {"3.0", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(intra_op_threads_from(c.value), c.threads) << c.value.value_or("<unset>");
}

TEST(SessionSettings, SpinningOnlyOffForExactlyZero) {
  EXPECT_EQ(intra_op_spinning_from("0"), "0");
  for (const char* v : {"1", "00", "0 ", "", "no"}) EXPECT_EQ(intra_op_spinning_from(std::string(v)), "1") << v;
  EXPECT_EQ(intra_op_spinning_from(std::nullopt), "1");
}

TEST(SessionSettings, ReadFromTheEnvironmentEveryTime) {
  ::setenv("VAEL_ORT_THREADS", "3", 1);
  ::setenv("VAEL_ORT_SPIN", "0", 1);
  auto s = session_thread_settings();
  EXPECT_EQ(s.intra_op_threads, 3);
  EXPECT_EQ(s.intra_op_allow_spinning, "0");
  ::unsetenv("VAEL_ORT_THREADS");
  ::unsetenv("VAEL_ORT_SPIN");
  s = session_thread_settings();
  EXPECT_EQ(s.intra_op_threads, 2);
  EXPECT_EQ(s.intra_op_allow_spinning, "1");
}

std::string config_entry(const OrtSessionOptions* options, const char* key) {
  char buf[64];
  size_t size = sizeof buf;
  auto s = ort_status(ort().GetSessionConfigEntry(options, key, buf, &size));
  return s.ok() ? std::string(buf) : "<error: " + s.error() + ">";
}

TEST(SessionOptions, CarrySpinningEntries) {
  for (const char* spin : {"0", "1"}) {
    auto options = create_session_options({2, spin});
    ASSERT_TRUE(options.ok()) << options.error();
    EXPECT_EQ(config_entry(options->get(), "session.intra_op.allow_spinning"), spin);
    EXPECT_EQ(config_entry(options->get(), "session.inter_op.allow_spinning"), "0");
  }
}

TEST(OnnxRuntime, TheEnvironmentIsCreatedOnce) {
  auto first = init_onnx_runtime();
  auto second = init_onnx_runtime();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*first, *second);
}

TEST(OpenOnnxSession, ReadsInputAndOutputNames) {
  ::testing::internal::CaptureStderr();
  auto s = open_onnx_session(testing::marian_fixture("opus-mt-en-fr") / "encoder_model_int8.onnx");
  // Runtime log messages (verbose ones included) are all discarded.
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (__builtin_cpu_supports("avx2")) EXPECT_EQ(err, "");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->input_names(), (std::vector<std::string>{"input_ids", "attention_mask"}));
  EXPECT_EQ(s->output_names(), (std::vector<std::string>{"last_hidden_state"}));
}

TEST(OpenOnnxSession, AMissingFileFailsBeforeTheRuntime) {
  const std::string path = "/nonexistent-velmira/encoder_model_int8.onnx";
  auto s = open_onnx_session(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "File at `" + path + "` does not exist");
}

TEST(OpenOnnxSession, ATruncatedFileGivesTheRuntimeMessage) {
  testing::TempFolder dir;
  const auto source = testing::marian_fixture("opus-mt-en-fr") / "decoder_model_merged_int8.onnx";
  const auto target = dir.path() / "decoder_model_merged_int8.onnx";
  std::filesystem::copy_file(source, target);
  std::filesystem::resize_file(target, std::filesystem::file_size(source) / 2);
  auto s = open_onnx_session(target);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().empty());
  EXPECT_EQ(s.error().find("does not exist"), std::string::npos) << s.error();
}

}  // namespace
}  // namespace velmira
