#pragma once
// Makes thread creation fail as it does when the system is out of threads.
#include <pthread.h>

#include <cstddef>

namespace velmira::testing {

// While alive, every new thread made with the default attributes (every
// std::thread) asks for a stack larger than the address space, so creating
// one fails.
class ThreadCreationFails {
 public:
  ThreadCreationFails() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~ThreadCreationFails() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  ThreadCreationFails(const ThreadCreationFails&) = delete;
  ThreadCreationFails& operator=(const ThreadCreationFails&) = delete;

 private:
  pthread_attr_t saved_;
};

}  // namespace velmira::testing
