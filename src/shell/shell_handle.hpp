#pragma once
// The application handle of the running shell: events reach every
// subscribed listener of the window's page, on the main thread.
#include <memory>

#include "platform/app_handle.hpp"
#include "shell/main_window.hpp"

namespace velmira {

AppHandlePtr make_shell_handle(std::shared_ptr<MainWindow> window);

}  // namespace velmira
