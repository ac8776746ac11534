#pragma once
// Whether a downloaded body is the file the server claimed to send. A body is
// moved into place only when every rule here and the model-file check agree;
// anything else is a failed attempt.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/model_file_checks.hpp"
#include "models/response_head.hpp"

namespace velmira {

// Why a 2xx response (to a request without a range) cannot carry the model,
// or empty: a partial answer (206 or Content-Range), a body in a coding we
// did not ask for, or an HTML page.
std::string refused_response(const ResponseHead& head);

// The size and digest the server announced for the body.
struct AnnouncedFile {
  std::optional<std::uint64_t> size;    // Content-Length, else the hub's X-Linked-Size
  std::optional<std::string> sha256;    // lower-case hex, from a SHA-256 X-Linked-Etag
  std::string conflict;                 // non-empty when the announcements disagree
};
AnnouncedFile announced_file(const ResponseHead& head);

// The SHA-256 in an entity tag: 64 hex digits, quoted or not (a weak "W/"
// prefix allowed); none for any other tag (the hub's git object ids).
std::optional<std::string> sha256_etag(std::string_view etag);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Lower-case hex; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Why `received` bytes with digest `sha256_hex` are not the announced file,
// or empty.
std::string mismatch_with(const AnnouncedFile& announced, std::uint64_t received, std::string_view sha256_hex);

// Follows one body from its response head to the finished file.
class BodyVerifier {
 public:
  // Empty when the response may carry the file; otherwise why not.
  std::string accept_head(const ResponseHead& head);
  // Counts and hashes a piece; why not, when it runs past the announced size.
  std::string add(std::string_view piece);
  std::uint64_t received() const { return received_; }
  // After the whole body was written to `file`: empty when it is the
  // announced file and a model of `kind`; otherwise why not.
  std::string verify_file(const std::filesystem::path& file, ModelFileKind kind);

 private:
  AnnouncedFile announced_;
  Sha256 sha_;
  std::uint64_t received_ = 0;
};

// Feeds the contents of `file` to `verifier` (the curl tool's body); why
// not, when the file cannot be read or runs past the announced size.
std::string add_file_contents(BodyVerifier& verifier, const std::filesystem::path& file);

}  // namespace velmira
