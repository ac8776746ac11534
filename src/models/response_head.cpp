/*
 * Turns raw header lines into a ResponseHead, one line at a time. feed tells apart a status line,
 * the blank line that ends a block, and a "Name: value" pair, using the local helpers to trim
 * text, compare without regard to case and read the status number. A status line clears the fields
 * that describe a single response, so after a redirect chain the head describes the last response,
 * while the linked size and tag stay from earlier ones.
 */
#include "models/response_head.hpp"

#include <cctype>
#include <cstdlib>

namespace velmira {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only `s` is lowered, so `prefix` must already be lowercase, as every literal passed in this
    // file is.
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The status number of a status line "HTTP/x y reason".
long status_of(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string rest(trim(line.substr(space + 1)));
  // strtol stops at the first non-digit: "HTTP/1.1 200 OK" gives 200, and text with no leading
  // number gives 0.
  return std::strtol(rest.c_str(), nullptr, 10);
}

}  // namespace

bool ResponseHeadReader::feed(std::string_view line) {
  if (starts_with_ignoring_case(line, "http/")) {
    // A new response begins (after a redirect or an interim answer).
    head_.status = status_of(trim(line));
    head_.content_length.reset();
    head_.content_type.reset();
    head_.content_encoding.reset();
    head_.content_range.reset();
    head_.has_location = false;
    return false;
  }
  // A lone CR LF trims to empty; that line is what closes one response's header block.
  if (trim(line).empty()) return true;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  std::string value(trim(line.substr(colon + 1)));
  // Equal length plus a case-insensitive prefix match amounts to case-insensitive equality, so
  // "Content-Length" matches and "Content-Length-X" does not.
  auto is = [&](std::string_view wanted) { return name.size() == wanted.size() && starts_with_ignoring_case(name, wanted); };
  if (is("content-length")) {
    head_.content_length = std::move(value);
  } else if (is("content-type")) {
    head_.content_type = std::move(value);
  } else if (is("content-encoding")) {
    head_.content_encoding = std::move(value);
  } else if (is("content-range")) {
    head_.content_range = std::move(value);
  } else if (is("location")) {
    head_.has_location = true;
  } else if (is("x-linked-size")) {
    head_.linked_size = std::move(value);
  } else if (is("x-linked-etag")) {
    head_.linked_etag = std::move(value);
  }
  return false;
}

}  // namespace velmira
