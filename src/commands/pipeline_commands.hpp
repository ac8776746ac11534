#pragma once
// Bodies of the commands that start, stop or restart the capture pipeline.
#include <string>

#include "core/invocation.hpp"

namespace velmira {

// Stores the source as sent; restarts only when it changed while running.
void set_audio_source_body(const std::string& source, const AppHandlePtr& handle);
// start_pipeline; its error text is the answer's.
Answer start_audio_capture_body(const AppHandlePtr& handle);
// stop_pipeline: clears CAPTURE_RUNNING (and cancels a start still waiting
// for the old workers).
void stop_audio_capture_body();
// Stores the model id as sent and always restarts (so also starts) the
// pipeline, once the id's file is found and passes the model checks; the
// answer comes once the new recogniser has loaded it. A missing or unusable
// file is refused with a text for the page, and the current model stays.
Answer set_asr_model_body(const std::string& model_name, const AppHandlePtr& handle);

}  // namespace velmira
