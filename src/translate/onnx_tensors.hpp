#pragma once
// Tensors on the host and runs of a session by input and output name.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "translate/onnx_session.hpp"

namespace velmira {

// A tensor value together with the host buffer it was made over (if any),
// so the buffer lives exactly as long as the value. Movable, not copyable.
class Tensor {
 public:
  // A value made by ONNX Runtime (a run's output), which owns its memory.
  static Tensor adopt(OrtValuePtr value) {
    Tensor t;
    t.value_ = std::move(value);
    return t;
  }
  const OrtValue* value() const { return value_.get(); }

 private:
  friend Result<Tensor> make_tensor(ONNXTensorElementDataType type, std::vector<std::int64_t> shape,
                                    std::vector<std::byte> data);
  std::vector<std::byte> buffer_;
  OrtValuePtr value_;
};

struct NamedTensor {
  std::string name;
  Tensor tensor;
};
using NamedTensors = std::vector<NamedTensor>;

// A tensor of the given element type and shape over `data` (its size must
// match), through CreateTensorWithDataAsOrtValue with the CPU memory info.
Result<Tensor> make_tensor(ONNXTensorElementDataType type, std::vector<std::int64_t> shape,
                               std::vector<std::byte> data);
Result<Tensor> make_i64_tensor(std::vector<std::int64_t> shape, const std::vector<std::int64_t>& data);
Result<Tensor> make_bool_tensor(std::vector<std::int64_t> shape, const std::vector<bool>& data);
Result<Tensor> make_f32_tensor(std::vector<std::int64_t> shape, const std::vector<float>& data);

// An input of a run: the value is borrowed, never copied.
struct NamedInput {
  std::string name;
  const OrtValue* value;
};

struct NamedValue {
  std::string name;
  OrtValuePtr value;
};
using NamedValues = std::vector<NamedValue>;

// Time spent inside ONNX Runtime's Run, for diagnostics and benchmarks.
struct RunStats {
  int runs = 0;
  std::chrono::nanoseconds run_time{0};
};

// Runs the session with the inputs in the given order, asking for every
// output the session declares; gives the outputs by name. When `stats` is
// given, the run is counted and timed there.
Result<NamedValues> run_onnx_session(const OnnxSession& session, const std::vector<NamedInput>& inputs,
                                     RunStats* stats = nullptr);

// The same over names and values the caller has laid out already (names[i]
// names values[i]); the outputs come in the session's declaration order,
// as output_names() lists them.
Result<std::vector<OrtValuePtr>> run_onnx_session(const OnnxSession& session, const char* const* names,
                                                  const OrtValue* const* values, size_t count,
                                                  RunStats* stats = nullptr);

// The output of exactly this name, or nullptr.
const OrtValue* get_output(const NamedValues& outputs, std::string_view name);
// Moves the output of exactly this name out of the list; nullopt when absent.
std::optional<OrtValuePtr> take_output(NamedValues& outputs, std::string_view name);

// The shape and float data of a value; valid while the value lives.
struct F32Data {
  std::vector<std::int64_t> shape;
  const float* data = nullptr;
  size_t count = 0;
};
// Fails unless the value is a 32-bit float tensor in host memory.
Result<F32Data> extract_f32(const OrtValue* value);

// The same for a value the caller owns (a run's output), whose data it may
// change in place.
struct F32MutableData {
  std::vector<std::int64_t> shape;
  float* data = nullptr;
  size_t count = 0;
};
Result<F32MutableData> extract_f32_mutable(OrtValue* value);

}  // namespace velmira
