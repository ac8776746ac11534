/*
 * Supplies setup_app's two default steps: one starts the capture pipeline with the app handle, the
 * other prefetches translation models.
 */
#include "audio/pipeline.hpp"
#include "commands/setup_app.hpp"
#include "models/translation_provisioning.hpp"

namespace velmira {

SetupSteps default_setup_steps() {
  return {[](AppHandlePtr app) { return start_pipeline(std::move(app)); },
          [] { prefetch_translation_models(); }};
}

Status setup_app(AppHandlePtr handle) { return setup_app(std::move(handle), default_setup_steps()); }

}  // namespace velmira
