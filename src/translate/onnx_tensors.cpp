/*
 * Builds CPU tensors over buffers the program owns, runs a session on named inputs and returns its
 * outputs by name, and reads float outputs in place. make_tensor keeps the bytes inside the Tensor
 * and gives ONNX Runtime a pointer to them, so the Tensor must outlive any run that uses it. The
 * extract functions check type and location before exposing the data as a pointer into the value.
 */
#include "translate/onnx_tensors.hpp"

#include <cstring>

namespace velmira {
namespace {

struct MemoryInfoDeleter {
  void operator()(OrtMemoryInfo* p) const { ort().ReleaseMemoryInfo(p); }
};

// "Cpu", device allocator, device 0, default memory type; made once.
Result<const OrtMemoryInfo*> cpu_memory_info() {
  // A failed creation is stored too, so every later call returns the same error without trying
  // again.
  static const Result<std::shared_ptr<OrtMemoryInfo>> info = []() -> Result<std::shared_ptr<OrtMemoryInfo>> {
    OrtMemoryInfo* raw = nullptr;
    if (auto s = ort_status(ort().CreateMemoryInfo("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault, &raw));
        !s)
      return Error{s.error()};
    return std::shared_ptr<OrtMemoryInfo>(raw, MemoryInfoDeleter{});
  }();
  if (!info) return Error{info.error()};
  return static_cast<const OrtMemoryInfo*>(info->get());
}

template <typename T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  // memcpy is skipped for an empty vector, whose data() may be null. For example, three int64
  // values give 24 bytes.
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace

Result<Tensor> make_tensor(ONNXTensorElementDataType type, std::vector<std::int64_t> shape,
                               std::vector<std::byte> data) {
  auto info = cpu_memory_info();
  if (!info) return Error{info.error()};
  Tensor t;
  t.buffer_ = std::move(data);
  // ONNX Runtime wants a non-null pointer even for a tensor without elements.
  static std::byte no_elements[1];
  // The byte count passed is still the buffer's size, 0 here, so the placeholder carries no
  // elements.
  void* p = t.buffer_.empty() ? no_elements : t.buffer_.data();
  OrtValue* raw = nullptr;
  // The runtime uses this memory in place, and the byte count has to match the shape and element
  // type: shape [1, 3] of int64 needs 24 bytes.
  if (auto s = ort_status(ort().CreateTensorWithDataAsOrtValue(*info, p, t.buffer_.size(), shape.data(),
                                                               shape.size(), type, &raw));
      !s)
    return Error{s.error()};
  t.value_.reset(raw);
  return t;
}

Result<Tensor> make_i64_tensor(std::vector<std::int64_t> shape, const std::vector<std::int64_t>& data) {
  return make_tensor(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, std::move(shape), bytes_of(data));
}

Result<Tensor> make_bool_tensor(std::vector<std::int64_t> shape, const std::vector<bool>& data) {
  std::vector<std::byte> bytes;
  // std::vector<bool> packs its bits and cannot be copied as bytes, so each element becomes one
  // byte, 1 or 0.
  for (bool b : data) bytes.push_back(std::byte{b ? std::uint8_t{1} : std::uint8_t{0}});
  return make_tensor(ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, std::move(shape), std::move(bytes));
}

Result<Tensor> make_f32_tensor(std::vector<std::int64_t> shape, const std::vector<float>& data) {
  return make_tensor(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, std::move(shape), bytes_of(data));
}

Result<std::vector<OrtValuePtr>> run_onnx_session(const OnnxSession& session, const char* const* names,
                                                  const OrtValue* const* values, size_t count, RunStats* stats) {
  const auto& out_names = session.output_name_ptrs();
  // Null slots ask the runtime to allocate each output; every declared output is requested, in
  // declaration order.
  std::vector<OrtValue*> outs(out_names.size(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto ran = ort_status(ort().Run(session.get(), nullptr, names, values, count, out_names.data(),
                                  out_names.size(), outs.data()));
  // Counted and timed even when the run fails, using the steady clock directly rather than an
  // injected clock.
  if (stats) {
    stats->runs += 1;
    stats->run_time += std::chrono::steady_clock::now() - start;
  }
  std::vector<OrtValuePtr> result;
  result.reserve(outs.size());
  for (OrtValue* out : outs) result.emplace_back(out);  // owned even when the run failed
  if (!ran) return Error{ran.error()};
  return result;
}

Result<NamedValues> run_onnx_session(const OnnxSession& session, const std::vector<NamedInput>& inputs,
                                     RunStats* stats) {
  // The name pointers borrow from inputs, which stays alive across the run.
  std::vector<const char*> names;
  std::vector<const OrtValue*> values;
  names.reserve(inputs.size());
  values.reserve(inputs.size());
  for (const auto& in : inputs) {
    names.push_back(in.name.c_str());
    values.push_back(in.value);
  }
  auto outs = run_onnx_session(session, names.data(), values.data(), values.size(), stats);
  if (!outs) return Error{outs.error()};
  NamedValues result;
  result.reserve(outs->size());
  // Outputs come back in the order requested, so index i pairs with the session's i-th output
  // name.
  for (size_t i = 0; i < outs->size(); ++i) result.push_back({session.output_names()[i], std::move((*outs)[i])});
  return result;
}

const OrtValue* get_output(const NamedValues& outputs, std::string_view name) {
  // The first entry with the name wins; an entry whose value was already taken yields null.
  for (const auto& o : outputs)
    if (o.name == name) return o.value.get();
  return nullptr;
}

std::optional<OrtValuePtr> take_output(NamedValues& outputs, std::string_view name) {
  for (auto& o : outputs)
    if (o.name == name && o.value) return std::move(o.value);
  return std::nullopt;
}

Result<F32MutableData> extract_f32_mutable(OrtValue* value) {
  const OrtApi& api = ort();
  int is_tensor = 0;
  if (auto s = ort_status(api.IsTensor(value, &is_tensor)); !s) return Error{s.error()};
  if (!is_tensor) return Error{"output is not a tensor"};
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto s = ort_status(api.GetTensorTypeAndShape(value, &raw_info)); !s) return Error{s.error()};
  std::unique_ptr<OrtTensorTypeAndShapeInfo, OrtReleaser> info(raw_info);
  ONNXTensorElementDataType type{};
  if (auto s = ort_status(api.GetTensorElementType(info.get(), &type)); !s) return Error{s.error()};
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return Error{"output is not a float tensor"};
  size_t dims = 0;
  if (auto s = ort_status(api.GetDimensionsCount(info.get(), &dims)); !s) return Error{s.error()};
  F32MutableData out;
  out.shape.resize(dims);
  if (auto s = ort_status(api.GetDimensions(info.get(), out.shape.data(), dims)); !s) return Error{s.error()};
  if (auto s = ort_status(api.GetTensorShapeElementCount(info.get(), &out.count)); !s) return Error{s.error()};
  const OrtMemoryInfo* mem = nullptr;
  if (auto s = ort_status(api.GetTensorMemoryInfo(value, &mem)); !s) return Error{s.error()};
  OrtMemoryInfoDeviceType device{};
  api.MemoryInfoGetDeviceType(mem, &device);
  // Only host memory can be read through a plain pointer, so tensors on a device are refused.
  if (device != OrtMemoryInfoDeviceType_CPU) return Error{"output is not in host memory"};
  void* data = nullptr;
  if (auto s = ort_status(api.GetTensorMutableData(value, &data)); !s) return Error{s.error()};
  // The pointer refers into the value's own storage and is valid only while the value lives;
  // writing through it changes that output.
  out.data = static_cast<float*>(data);
  return out;
}

Result<F32Data> extract_f32(const OrtValue* value) {
  // Only read through the result; the runtime's accessor is not const.
  auto data = extract_f32_mutable(const_cast<OrtValue*>(value));
  if (!data) return Error{data.error()};
  return F32Data{std::move(data->shape), data->data, data->count};
}

}  // namespace velmira
