/*
 * Creates ONNX Runtime sessions for model files in three steps: the process-wide environment, then
 * an options object with fixed settings, then the session itself. The session's input and output
 * names are copied into an OnnxSession that owns the handle. open_onnx_session runs these steps in
 * order, and each step returns the runtime's error text at the first failure. Every runtime call
 * goes through ort() for the API table and ort_status to turn a status into a Result.
 */
#include "translate/onnx_session.hpp"

#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace velmira {
namespace {

// Logger installed with the environment; it ignores every message, so no runtime log reaches the
// program's output.
void ORT_API_CALL discard_log_message(void*, OrtLoggingLevel, const char*, const char*,
                                      const char*, const char*) {}

void warn_without_avx2() {
  // __builtin_cpu_supports is a GCC and Clang builtin checked at run time; on a CPU with AVX2
  // nothing is printed.
  if (__builtin_cpu_supports("avx2")) return;
  std::fputs(
      "[translate] warning: this CPU lacks AVX2, which the prebuilt ONNX Runtime library "
      "requires; the program will likely stop with an illegal-instruction error (a custom "
      "build of ONNX Runtime avoids this)\n",
      stderr);
}

// The names of a session's inputs or outputs, in declaration order.
Result<std::vector<std::string>> session_names(OrtSession* session, bool inputs) {
  const OrtApi& api = ort();
  OrtAllocator* allocator = nullptr;
  if (auto s = ort_status(api.GetAllocatorWithDefaultOptions(&allocator)); !s) return Error{s.error()};
  size_t count = 0;
  auto counted = ort_status(inputs ? api.SessionGetInputCount(session, &count)
                                   : api.SessionGetOutputCount(session, &count));
  if (!counted) return Error{counted.error()};
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    auto got = ort_status(inputs ? api.SessionGetInputName(session, i, allocator, &name)
                                 : api.SessionGetOutputName(session, i, allocator, &name));
    if (!got) return Error{got.error()};
    // Each name is copied into a std::string before the allocator frees the runtime's buffer, and
    // a failure of that free is ignored. A failure partway through drops the names already read.
    names.emplace_back(name);
    (void)ort_status(api.AllocatorFree(allocator, name));
  }
  return names;
}

}  // namespace

OnnxSession::OnnxSession(OrtSessionPtr session, std::vector<std::string> inputs,
                         std::vector<std::string> outputs)
    : session_(std::move(session)), input_names_(std::move(inputs)), output_names_(std::move(outputs)) {
  // These pointers refer into the strings of output_names_, so they stay valid only while that
  // vector is left unchanged.
  output_ptrs_.reserve(output_names_.size());
  for (const auto& n : output_names_) output_ptrs_.push_back(n.c_str());
}

Result<OrtEnv*> init_onnx_runtime() {
  static std::mutex mutex;
  static OrtEnv* env = nullptr;  // never released: sessions may outlive any owner
  std::lock_guard<std::mutex> lock(mutex);
  if (env != nullptr) return env;
  warn_without_avx2();
  const OrtApi& api = ort();
  OrtEnv* created = nullptr;
  // The verbose level lets every message through to the discarding logger.
  if (auto s = ort_status(api.CreateEnvWithCustomLogger(discard_log_message, nullptr,
                                                        ORT_LOGGING_LEVEL_VERBOSE, "default", &created));
      !s)
    return Error{s.error()};
  if (auto s = ort_status(api.EnableTelemetryEvents(created)); !s) {
    api.ReleaseEnv(created);
    return Error{s.error()};
  }
  env = created;
  return env;
}

Result<OrtSessionOptionsPtr> create_session_options(const SessionThreadSettings& threads) {
  const OrtApi& api = ort();
  OrtSessionOptions* raw = nullptr;
  if (auto s = ort_status(api.CreateSessionOptions(&raw)); !s) return Error{s.error()};
  // Owning the options from here on means every early return below releases them.
  OrtSessionOptionsPtr options(raw);
  // A build without device selection refuses the policy; that is not fatal.
  (void)ort_status(api.SessionOptionsSetEpSelectionPolicy(
      raw, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
  // Applied in this order; the first refusal ends the operation.
  const std::function<OrtStatus*()> steps[] = {
      [&] { return api.SetSessionGraphOptimizationLevel(raw, ORT_ENABLE_LAYOUT); },
      [&] { return api.SetIntraOpNumThreads(raw, threads.intra_op_threads); },
      [&] { return api.SetInterOpNumThreads(raw, 1); },
      [&] {
        return api.AddSessionConfigEntry(raw, "session.intra_op.allow_spinning",
                                         threads.intra_op_allow_spinning.c_str());
      },
      [&] { return api.AddSessionConfigEntry(raw, "session.inter_op.allow_spinning", "0"); },
      [&] { return api.DisableMemPattern(raw); },
  };
  // For example, if SetIntraOpNumThreads refuses the count, the later settings are not applied and
  // the caller gets that error.
  for (const auto& step : steps)
    if (auto s = ort_status(step()); !s) return Error{s.error()};
  return options;
}

void register_cpu_provider(OrtSessionOptions* options) {
  (void)ort_status(ort().DisableCpuMemArena(options));
}

Result<OnnxSession> create_onnx_session(const std::filesystem::path& model_path, const OrtSessionOptions* options) {
  auto env = init_onnx_runtime();
  if (!env) return Error{env.error()};
  std::error_code ec;
  (void)std::filesystem::status(model_path, ec);
  // Any error while reading the metadata ends here with this message, not only an absent path.
  if (ec) return Error{fmt::format("File at `{}` does not exist", model_path.string())};

  OrtSession* raw = nullptr;
  if (auto s = ort_status(ort().CreateSession(*env, model_path.c_str(), options, &raw)); !s)
    return Error{s.error()};
  // Owned at once, so a failure while reading the names releases the session.
  OrtSessionPtr session(raw);
  auto inputs = session_names(raw, true);
  if (!inputs) return Error{inputs.error()};
  auto outputs = session_names(raw, false);
  if (!outputs) return Error{outputs.error()};
  return OnnxSession(std::move(session), std::move(*inputs), std::move(*outputs));
}

Result<OnnxSession> open_onnx_session(const std::filesystem::path& model_path) {
  auto env = init_onnx_runtime();
  if (!env) return Error{env.error()};
  // The options use the default thread settings. The environment already exists at this point, so
  // create_onnx_session finds it stored.
  auto options = create_session_options();
  if (!options) return Error{options.error()};
  register_cpu_provider(options->get());
  return create_onnx_session(model_path, options->get());
}

}  // namespace velmira
