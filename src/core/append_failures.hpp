#pragma once
// Failed appends to one of the back end's files, told on standard error
// without a flood: each kind of failure once, until an append succeeds
// again. Safe to use from several threads.
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace velmira {

class AppendFailures {
 public:
  // `prefix` opens every line, for example "[transcript]".
  explicit AppendFailures(std::string prefix) : prefix_(std::move(prefix)) {}

  // An append to `path` failed with `error`: writes
  // "<prefix> cannot append to <path>: <error>" to standard error unless
  // this error was told since the last success. The error text is the kind.
  void failed(std::string_view path, std::string_view error);
  // An append went through: every kind may be told again.
  void succeeded();

 private:
  const std::string prefix_;
  std::mutex mutex_;
  std::set<std::string, std::less<>> told_;
};

}  // namespace velmira
