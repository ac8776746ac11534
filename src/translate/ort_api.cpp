/*
 * Gives the linked ONNX Runtime's API table, fetched once, and turns its status objects into
 * Status values.
 */
#include "translate/ort_api.hpp"

namespace velmira {

const OrtApi& ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

Status ort_status(OrtStatus* status) {
  if (status == nullptr) return ok_status();
  std::string text = ort().GetErrorMessage(status);
  ort().ReleaseStatus(status);
  return Status::failure(std::move(text));
}

}  // namespace velmira
