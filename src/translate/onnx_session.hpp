#pragma once
// Inference sessions of ONNX model files with the program's fixed settings,
// and the process-wide ONNX Runtime environment they share.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "translate/ort_api.hpp"
#include "translate/session_settings.hpp"

namespace velmira {

// One session and the names of its inputs and outputs, read at creation.
// Owns the session; releases it when destroyed. Movable, not copyable.
class OnnxSession {
 public:
  OnnxSession(OrtSessionPtr session, std::vector<std::string> inputs,
              std::vector<std::string> outputs);

  OrtSession* get() const { return session_.get(); }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  // The output names as C strings, in declaration order, for Run.
  const std::vector<const char*>& output_name_ptrs() const { return output_ptrs_; }

 private:
  OrtSessionPtr session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::vector<const char*> output_ptrs_;
};

// The process-wide environment, created on first call (log identifier
// "default", every ONNX Runtime log message discarded, telemetry events on,
// no global thread pools) and never released. A failed creation stores
// nothing, so the next call tries again. Safe to call from any thread.
Result<OrtEnv*> init_onnx_runtime();

// A fresh options object: device policy MAX_EFFICIENCY (refusal ignored),
// layout-level graph optimisation, the given intra-op threads and spinning,
// one inter-op thread that never spins, memory-pattern planning off.
Result<OrtSessionOptionsPtr> create_session_options(
    const SessionThreadSettings& threads = session_thread_settings());

// Turns the CPU provider's memory arena off; a refusal is ignored.
void register_cpu_provider(OrtSessionOptions* options);

// The file check, CreateSession with these options, and the names of the
// session's inputs and outputs (the last step of open_onnx_session).
Result<OnnxSession> create_onnx_session(const std::filesystem::path& model_path, const OrtSessionOptions* options);

// A session of one model file with the options above. Fails with "File at `<path>` does not exist"
// (without calling ONNX Runtime) when the path's metadata cannot be read,
// otherwise with ONNX Runtime's own message of the first call that fails.
Result<OnnxSession> open_onnx_session(const std::filesystem::path& model_path);

}  // namespace velmira
