/*
 * Keeps the error texts already told in a set under one mutex; failed prints a text only when it
 * is new, and succeeded empties the set.
 */
#include "core/append_failures.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace velmira {

void AppendFailures::failed(std::string_view path, std::string_view error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!told_.emplace(error).second) return;
  print_error_line(fmt::format("{} cannot append to {}: {}", prefix_, path, error));
}

void AppendFailures::succeeded() {
  std::lock_guard<std::mutex> lock(mutex_);
  told_.clear();
}

}  // namespace velmira
