#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/log.hpp"
#include "platform/folders.hpp"

namespace velmira {
namespace fs = std::filesystem;

InstanceLock take_instance_lock(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock::Unavailable;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? InstanceLock::HeldElsewhere : InstanceLock::Unavailable;
  }
  // Left open: the lock lasts as long as the process, and ends with it
  // however it ends.
  return InstanceLock::Taken;
}

namespace {

void on_activate(GApplication*, gpointer data) {
  log_line("the program was started again: its window comes to the front");
  (*static_cast<std::function<void()>*>(data))();
}

const char* const ALREADY_RUNNING = "the program already runs in this session: its window comes to the front";

}  // namespace

bool claim_single_instance(const std::string& app_id, std::function<void()> on_second_start) {
  // Never freed: the running instance answers later starts for as long as
  // it runs.
  GApplication* app = G_APPLICATION(gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  auto* callback = new std::function<void()>(std::move(on_second_start));
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), callback);
  GError* error = nullptr;
  const bool registered = g_application_register(app, nullptr, &error);
  // Registered without a bus connection, the application is merely not
  // unique; the lock below stands in for the bus then.
  if (GDBusConnection* bus = registered ? g_application_get_dbus_connection(app) : nullptr) {
    if (!g_application_get_is_remote(app)) return true;
    g_application_activate(app);
    // The call is only queued; it must reach the bus before this process ends.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    log_line(ALREADY_RUNNING);
    return false;
  }
  if (error) {
    log_line(std::string("single instance: ") + error->message);
    g_error_free(error);
  }
  const std::optional<fs::path> dir = temp_dir();
  const InstanceLock lock = dir ? take_instance_lock(*dir / (app_id + ".lock")) : InstanceLock::Unavailable;
  if (lock != InstanceLock::HeldElsewhere) return true;
  // Without a bus there is no way to reach the running instance's window.
  log_line("the program already runs in this session");
  return false;
}

}  // namespace velmira
