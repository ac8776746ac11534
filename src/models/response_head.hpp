#pragma once
// What a server said about the body it sends, read from the header lines of
// every response of one exchange (redirects included).
#include <optional>
#include <string>
#include <string_view>

namespace velmira {

struct ResponseHead {
  long status = 0;  // of the latest response
  // Of the latest response only.
  std::optional<std::string> content_length;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_range;
  bool has_location = false;
  // The hub announces the real file's size and SHA-256 on the redirect that
  // leads to its storage, so these are kept from any response of the chain.
  std::optional<std::string> linked_size;
  std::optional<std::string> linked_etag;
};

// Feeds raw header lines ("HTTP/1.1 200 OK", "Name: value", the blank line)
// into a ResponseHead, in the order received.
class ResponseHeadReader {
 public:
  // True when the line was the blank line that ends a response's headers.
  bool feed(std::string_view line);
  const ResponseHead& head() const { return head_; }

 private:
  ResponseHead head_;
};

}  // namespace velmira
