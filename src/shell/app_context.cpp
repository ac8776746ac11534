/*
 * Builds the application context from embedded files. The configuration is found, decompressed,
 * parsed and turned into a permission table, each step throwing on failure, and the window icons
 * are decoded with GdkPixbuf. spawn_thread_and_join runs a function on a named pthread with a
 * chosen stack size, catches its exceptions on that thread, and hands back the outcome after the
 * join.
 */
#include "shell/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace velmira {

std::vector<Pixbuf> load_window_icon(const EmbeddedTable& resources) {
  std::vector<Pixbuf> icons;
  for (const char* path : {"/icons/16.png", "/icons/24.png", "/icons/32.png", "/icons/48.png", "/icons/64.png",
                           "/icons/256.png"}) {
    const EmbeddedFile* file = find_embedded(resources, path);
    if (!file) continue;
    Result<std::string> png = decompress(*file);
    if (!png) continue;
    // Each icon gets its own loader. It is closed even after a failed write, and its unref at the
    // end releases the pixbuf it made.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                              nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
      // RGBA whatever the file held.
      GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
      if (rgba) icons.emplace_back(rgba, g_object_unref);
    }
    g_object_unref(loader);
  }
  return icons;
}

AppContext build_app_context(const EmbeddedTable& assets, const EmbeddedTable& resources) {
  const EmbeddedFile* file = find_embedded(resources, "/app.json");
  if (!file) throw std::runtime_error("the application configuration is missing");
  Result<std::string> text = decompress(*file);
  if (!text) throw std::runtime_error(text.error());
  Result<AppConfig> config = parse_app_config(*text);
  if (!config) throw std::runtime_error(config.error());
  Result<PermissionTable> permissions =
      PermissionTable::build(config->permission_windows, config->grants);
  if (!permissions) throw std::runtime_error(permissions.error());
  // Only a pointer to assets is kept, so that table must outlive the context.
  AppContext ctx{std::move(config).value(), std::move(permissions).value(), &assets, {}};
  ctx.icons = load_window_icon(resources);
  return ctx;
}

namespace {

struct ThreadJob {
  const char* name;
  const std::function<void()>* fn;
  bool ok = false;
  std::string what;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), job->name);
  // Exceptions are caught on the thread itself, so the failure reaches the caller through job.what
  // instead of leaving the start routine.
  try {
    (*job->fn)();
    job->ok = true;
  } catch (const std::exception& e) {
    job->what = e.what();
  } catch (...) {
    job->what = "unknown failure";
  }
  return nullptr;
}

}  // namespace

bool spawn_thread_and_join(const char* name, size_t stack_bytes, const std::function<void()>& fn,
                           std::string& what) {
  // job lives on this stack; the join below keeps it alive for the thread's whole run and makes
  // its ok and what visible here.
  ThreadJob job{name, &fn, false, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, thread_main, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::fflush(stderr);
    std::_Exit(1);
  }
  pthread_join(thread, nullptr);
  what = job.what;
  return job.ok;
}

}  // namespace velmira
