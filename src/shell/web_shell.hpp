#pragma once
// The desktop shell: the window "main" with its web view, the local scheme
// that serves the page files, the message bridge and the policies that keep
// the window on the application's own pages.
#include <functional>
#include <memory>
#include <string>

#include "core/invocation.hpp"
#include "shell/app_context.hpp"
#include "shell/main_window.hpp"

namespace velmira {

// Handles one page command; false when the name is not a command.
using CommandHandler = std::function<bool(Invocation)>;

class WebShell {
 public:
  WebShell(const AppContext& ctx, std::string key, CommandHandler handler);
  ~WebShell();
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // Creates the window and its web view and starts loading the page. Needs
  // GTK initialised; an error text when the window cannot be made.
  Status create_main_window();

  AppHandlePtr handle() const { return handle_; }
  // What the process exits with once the window is gone: 0, or 1 after the
  // web process kept ending and the shell gave up on the page.
  int exit_code() const;
  std::shared_ptr<MainWindow> window() const { return window_; }

  // Runs `body` (the body of an async function) in the page and calls
  // `done` with the JSON of its result; main thread.
  void eval(const std::string& body, std::function<void(Result<nlohmann::ordered_json>)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<MainWindow> window_;
  AppHandlePtr handle_;
};

}  // namespace velmira
