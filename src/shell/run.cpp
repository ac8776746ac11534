#include "shell/run.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/speech_backend.hpp"
#include "commands/command_table.hpp"
#include "commands/setup_app.hpp"
#include "core/process_values.hpp"
#include "platform/signals.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge_script.hpp"
#include "shell/control_requests.hpp"
#include "shell/control_socket.hpp"
#include "shell/invocation_key.hpp"
#include "shell/main_thread.hpp"
#include "shell/scripted_backend.hpp"
#include "shell/single_instance.hpp"
#include "shell/web_shell.hpp"

namespace velmira {
namespace {

constexpr size_t CONTEXT_STACK = 8 * 1024 * 1024;

struct Options {
  std::string control_socket;
  bool scripted_backend = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--control-socket=", 0) == 0)
      o.control_socket = a.substr(std::strlen("--control-socket="));
    else if (a == "--scripted-backend")
      o.scripted_backend = true;
  }
  // Without the control socket nobody could script the answers.
  if (o.control_socket.empty()) o.scripted_backend = false;
  return o;
}

[[noreturn]] void fail_setup(const std::string& error) {
  std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
  std::fflush(nullptr);
  std::quick_exit(1);
}

}  // namespace

void run(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits it. The first
  // may start the program again, so it comes before anything else.
  set_speech_thread_waiting(argv);
  ignore_broken_pipe();
  prepare_speech_backend();
  mark_main_thread();
  // GTK 3 on Wayland can neither keep a window above others nor move it for
  // the page: use X11 (XWayland there) unless the user chose a back end.
  setenv("GDK_BACKEND", "x11", 0);
  const Options options = parse_options(argc, argv);

  const std::string key = make_invocation_key();

  // The page-command handler and the setup hook.
  static ScriptedBackend scripted;
  CommandHandler handler = dispatch_command;
  std::function<void(AppHandlePtr)> setup_hook = [](AppHandlePtr h) { (void)setup_app(std::move(h)); };
  if (options.scripted_backend) {
    handler = [](Invocation inv) { return scripted.handle(std::move(inv)); };
    setup_hook = [](AppHandlePtr h) { APP_HANDLE.set(std::move(h)); };
  }

  // The application context, on a thread of its own with a large stack.
  std::optional<AppContext> context;
  std::string what;
  if (!spawn_thread_and_join("create-context", CONTEXT_STACK,
                             [&] { context.emplace(build_app_context(PAGE_ASSETS, SHELL_RESOURCES)); }, what)) {
    std::fprintf(stderr, "the generated context failed during its creation: %s\n", what.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    fail_setup(std::string("cannot open display") + (display && *display ? std::string(": ") + display : ""));
  }
  g_set_application_name(context->config.product_name.c_str());

  static WebShell* shell = new WebShell(*context, key, handler);
  // Before the window and the back end: a second start ends here.
  if (!claim_single_instance(context->config.identifier, [] { shell->window()->present(); })) {
    std::fflush(nullptr);
    std::quick_exit(0);
  }
  if (Status s = shell->create_main_window(); !s) fail_setup(s.error());
  // The page's commands are handled on this thread by the loop below, so
  // none reaches the back end before the hook has returned.
  setup_hook(shell->handle());

  if (!options.control_socket.empty()) {
    ScriptedBackend* s = options.scripted_backend ? &scripted : nullptr;
    Status started =
        start_control_socket(options.control_socket, [s](const Json& req) { return control_request(*shell, s, req); });
    if (!started) fail_setup("control socket: " + started.error());
  }

  gtk_main();
  // The window is gone. The back end's threads are not stopped: they end
  // with the process, which must not wait for them or run their destructors
  // (quick_exit runs only the few end-of-process handlers, the control
  // socket's removal among them).
  std::fflush(nullptr);
  std::quick_exit(shell->exit_code());
}

}  // namespace velmira
