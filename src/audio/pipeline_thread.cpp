/*
 * Starts each pipeline worker on a detached pthread with a fixed stack and a name cut to the
 * kernel's limit, and turns a failed creation into a Status carrying the system's message.
 */
#include "audio/pipeline_thread.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace velmira {
namespace {

constexpr std::size_t kStackBytes = 2 * 1024 * 1024;

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  // Takes over the heap block that spawn_named_thread handed to pthread_create, so the name and
  // the body are freed on this thread once the body returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Named from inside: the creator cannot safely name a detached thread that
  // may already have ended.
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

Status thread_creation_error(int code) {
  return Status::failure(fmt::format("{} (os error {})", std::system_category().message(code), code));
}

// For example, "whisper-asr-worker" becomes "whisper-asr-wor" and "audio-recording-thread" becomes
// "audio-recording".
std::string kernel_thread_name(const std::string& name) { return name.substr(0, 15); }

Status spawn_named_thread(const std::string& name, std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{kernel_thread_name(name), std::move(body)});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return thread_creation_error(rc);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_entry, start.get());
  pthread_attr_destroy(&attr);
  // Until pthread_create succeeds the unique_ptr still owns the block, so each early return
  // destroys the body without running it.
  if (rc != 0) return thread_creation_error(rc);
  start.release();  // the thread owns it now
  return ok_status();
}

}  // namespace velmira
