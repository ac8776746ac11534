/*
 * Turns environment text into session thread settings: parse_u64 accepts only a plain unsigned
 * decimal, intra_op_threads_from clamps it into 1 to 4 with 2 for anything unparsable, and
 * session_thread_settings reads both variables on every call.
 */
#include "translate/session_settings.hpp"

#include <cstdint>
#include <limits>

#include "platform/env.hpp"

namespace velmira {
namespace {

constexpr int kDefaultIntraOpThreads = 2;

// The whole text as an unsigned 64-bit decimal, one leading "+" allowed.
std::optional<std::uint64_t> parse_u64(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Stops before value * 10 + d would pass the 64-bit maximum, so 99999999999999999999 gives
    // nullopt and thus 2 threads, not 4.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

int intra_op_threads_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultIntraOpThreads;
  const auto n = parse_u64(*value);
  if (!n) return kDefaultIntraOpThreads;
  if (*n == 0) return 1;
  if (*n >= 4) return 4;
  return static_cast<int>(*n);
}

std::string intra_op_spinning_from(const std::optional<std::string>& value) {
  return value && *value == "0" ? "0" : "1";
}

SessionThreadSettings session_thread_settings() {
  return {intra_op_threads_from(env_var("VAEL_ORT_THREADS")),
          intra_op_spinning_from(env_var("VAEL_ORT_SPIN"))};
}

}  // namespace velmira
