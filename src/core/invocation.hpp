#pragma once
// One page command as the shell delivers it.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"
#include "platform/window_control.hpp"

namespace velmira {

using Json = nlohmann::ordered_json;
// Success with a JSON value, or failure with an error text.
using Answer = Result<Json>;
// Delivers exactly one answer.
using Responder = std::function<void(Answer)>;

struct Invocation {
  std::string name;
  Json args = Json::object();
  AppHandlePtr handle;                    // never null in the app
  std::shared_ptr<WindowControl> window;  // the calling window
  Responder respond;
};

// Delivers the answer through the invocation's responder.
void respond_to_command(Invocation& inv, Answer answer);

}  // namespace velmira
