/*
 * Decides whether a downloaded body may be accepted as the model file. A response head is screened
 * by refused_response, and announced_file pulls out the size and SHA-256 the server claims.
 * BodyVerifier keeps those, counts and hashes each piece given to add, and at the end verify_file
 * compares the totals with the announcement before check_model_file inspects the written file.
 * add_file_contents passes a file already on disk through the same verifier in 64 KiB reads. The
 * calls must come in order: accept_head, then add for every piece, then verify_file once, because
 * the hash is finished there.
 */
#include "models/download_acceptance.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "models/http_client.hpp"
#include "models/partial_file.hpp"

namespace velmira {
namespace {

// Each byte goes through unsigned char so that bytes above 127 reach std::tolower as valid values;
// header values and hex digests then compare without regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type without its parameters, lower-cased.
std::string media_type(std::string_view value) {
  // Everything before the first ';' is the type; with no ';' find gives npos and substr keeps the
  // whole value, so "Text/HTML ; charset=utf-8" becomes "text/html".
  const auto semicolon = value.find(';');
  std::string_view type = value.substr(0, semicolon);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return lower(type);
}

}  // namespace

// The first rule that matches gives the reason; absent headers pass every rule, and an empty
// string means the response is acceptable.
std::string refused_response(const ResponseHead& head) {
  // Our requests never ask for a range, so a part of the file is not the file.
  if (head.status == 206 || head.content_range) return "partial content that was not asked for";
  if (head.content_encoding) {
    const std::string coding = lower(*head.content_encoding);
    // An empty coding or "identity" in any case means the bytes are as sent; anything else, such
    // as "gzip", is refused.
    if (!coding.empty() && coding != "identity") return "content encoding that was not asked for: " + coding;
  }
  // Only text/html is refused; any other or missing type passes, and media_type has already
  // dropped case and parameters.
  if (head.content_type && media_type(*head.content_type) == "text/html") return "an HTML page instead of a model file";
  return {};
}

std::optional<std::string> sha256_etag(std::string_view etag) {
  // A weak prefix and then one pair of surrounding quotes are stripped, so W/"abc…", "abc…" and
  // bare abc… all leave the same text for the length test.
  if (etag.size() >= 2 && (etag[0] == 'W' || etag[0] == 'w') && etag[1] == '/') etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  // Exactly 64 hex digits (256 bits) qualify; a 40-digit tag is refused here.
  if (etag.size() != 64) return std::nullopt;
  for (char c : etag) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Lower-cased so it compares directly with hex_digest's lower-case output.
  return lower(etag);
}

AnnouncedFile announced_file(const ResponseHead& head) {
  AnnouncedFile a;
  // A Content-Length that does not parse counts as absent, not as a conflict.
  const auto length = head.content_length ? parse_content_length(*head.content_length) : std::nullopt;
  const auto linked = head.linked_size ? parse_content_length(*head.linked_size) : std::nullopt;
  // Both values must parse and differ, e.g. 100 and 120; size is still set below, but
  // mismatch_with reports the conflict first.
  if (length && linked && *length != *linked) {
    a.conflict = fmt::format("the announced sizes disagree ({} and {} bytes)", *length, *linked);
  }
  // Content-Length wins over the linked size when both are present.
  a.size = length ? length : linked;
  // A tag without the SHA-256 shape leaves sha256 empty, so no digest comparison is made later.
  if (head.linked_etag) a.sha256 = sha256_etag(*head.linked_etag);
  return a;
}

// The checks run in order (conflict, size, digest) and the first failure is returned; an
// announcement that is absent is not checked.
std::string mismatch_with(const AnnouncedFile& announced, std::uint64_t received, std::string_view sha256_hex) {
  if (!announced.conflict.empty()) return announced.conflict;
  if (announced.size && *announced.size != received)
    return fmt::format("received {} bytes of the {} announced", received, *announced.size);
  if (announced.sha256 && *announced.sha256 != sha256_hex)
    return fmt::format("SHA-256 {} differs from the announced {}", sha256_hex, *announced.sha256);
  return {};
}

// Keeps the OpenSSL digest context out of the header.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // If the context cannot be allocated it stays null; update then does nothing and hex_digest
  // returns an empty string.
  if (state_->ctx) EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

// EVP_MD_CTX_free accepts a null context.
Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view bytes) {
  if (state_->ctx) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Empty on a missing context or failed finalisation; a 32-byte SHA-256 otherwise gives 64 hex
  // characters.
  if (!state_->ctx || EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A refusal takes precedence over a size conflict, and announced_ is stored only when the head is
// not refused.
std::string BodyVerifier::accept_head(const ResponseHead& head) {
  if (std::string refused = refused_response(head); !refused.empty()) return refused;
  announced_ = announced_file(head);
  return announced_.conflict;
}

std::string BodyVerifier::add(std::string_view piece) {
  // The total includes this piece before the comparison, so a piece that crosses the announced
  // size fails at once and is not hashed: 100 announced, then 60 and 50 received gives 110 and the
  // error.
  received_ += piece.size();
  if (announced_.size && received_ > *announced_.size)
    return fmt::format("more than the {} bytes announced", *announced_.size);
  sha_.update(piece);
  return {};
}

std::string BodyVerifier::verify_file(const std::filesystem::path& file, ModelFileKind kind) {
  // hex_digest finalises the hash, which is why verify_file is called once, after the last add.
  if (std::string mismatch = mismatch_with(announced_, received_, sha_.hex_digest()); !mismatch.empty())
    return mismatch;
  // Passing received_ makes check_model_file also require the file on disk to hold exactly the
  // bytes counted.
  return check_model_file(file, kind, received_);
}

std::string add_file_contents(BodyVerifier& verifier, const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system_error_text(errno);
  std::string buffer(65536, '\0');
  std::string why;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = system_error_text(errno);
      break;
    }
    if (n == 0) break;
    // Stops at the first read error or verifier refusal; the descriptor is closed on every path
    // after a successful open.
    why = verifier.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!why.empty()) break;
  }
  ::close(fd);
  return why;
}

}  // namespace velmira
