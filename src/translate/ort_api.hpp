#pragma once
// Thin ownership over the ONNX Runtime C API: the API table, status objects
// turned into error values, and owning pointers that release what they hold.
#include <memory>
#include <string>

#include <onnxruntime_c_api.h>

#include "platform/result.hpp"

namespace velmira {

// The C API table of the linked ONNX Runtime.
const OrtApi& ort();

// Success for a null status; otherwise ONNX Runtime's own message, unchanged.
// The status object is released either way.
Status ort_status(OrtStatus* status);

struct OrtReleaser {
  void operator()(OrtValue* p) const { ort().ReleaseValue(p); }
  void operator()(OrtSession* p) const { ort().ReleaseSession(p); }
  void operator()(OrtSessionOptions* p) const { ort().ReleaseSessionOptions(p); }
  void operator()(OrtMemoryInfo* p) const { ort().ReleaseMemoryInfo(p); }
  void operator()(OrtTensorTypeAndShapeInfo* p) const { ort().ReleaseTensorTypeAndShapeInfo(p); }
};

using OrtValuePtr = std::unique_ptr<OrtValue, OrtReleaser>;
using OrtSessionPtr = std::unique_ptr<OrtSession, OrtReleaser>;
using OrtSessionOptionsPtr = std::unique_ptr<OrtSessionOptions, OrtReleaser>;

}  // namespace velmira
