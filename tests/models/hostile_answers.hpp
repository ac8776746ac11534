#pragma once
// The answers of a hostile hub that the download tests serve: each stands
// where a model file was asked for, and none may become a model.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "model_bodies.hpp"
#include "models/download_acceptance.hpp"
#include "tests/support/https_test_server.hpp"

namespace velmira::testing {

inline std::string sha256_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

struct HostileAnswer {
  std::string name;
  // The reply in place of the real `file`; `plain_url` serves that file over plain HTTP.
  std::function<Reply(const std::string& file, const std::string& plain_url)> reply;
};

inline void PrintTo(const HostileAnswer& a, std::ostream* os) { *os << a.name; }

// `html_size`: the size of the hub's HTML page (a login or error page).
inline std::vector<HostileAnswer> hostile_answers(std::size_t html_size) {
  return {
      {"HtmlPage",
       [html_size](const std::string&, const std::string&) {
         Reply r = Reply::with(200, html_page(html_size));
         r.content_type = "text/html; charset=utf-8";
         return r;
       }},
      {"GzipNotAskedFor",
       [](const std::string& file, const std::string&) {
         Reply r = Reply::with(200, file);
         r.headers = {{"Content-Encoding", "gzip"}};
         return r;
       }},
      {"PartialContentWithoutRange",
       [](const std::string& file, const std::string&) {
         Reply r = Reply::with(206, file.substr(100));
         r.headers = {{"Content-Range", fmt::format("bytes 100-{}/{}", file.size() - 1, file.size())}};
         return r;
       }},
      {"ShorterThanContentLength",
       [](const std::string& file, const std::string&) {
         Reply r = Reply::with(200, file);
         r.cut_after = file.size() / 2;
         return r;
       }},
      {"CutWithoutLengthShorterThanLinkedSize",
       [](const std::string& file, const std::string&) {
         Reply r = Reply::with(200, file.substr(0, file.size() / 2));
         r.close_delimited = true;
         r.headers = {{"X-Linked-Size", std::to_string(file.size())}};
         return r;
       }},
      {"WrongSha256AgainstLinkedEtag",
       [](const std::string& file, const std::string&) {
         Reply r = Reply::with(200, file);
         r.headers = {{"X-Linked-Etag", "\"" + sha256_of("another file") + "\""}};
         return r;
       }},
      {"RedirectFromHttpsToHttp",
       [](const std::string&, const std::string& plain_url) {
         Reply r;
         r.redirect_to = plain_url;
         return r;
       }},
      {"BrokenModelOfTheRightLength",
       [](const std::string& file, const std::string&) {
         std::string broken = file;
         broken.replace(0, 9, "<!DOCTYPE");  // neither ggml magic nor protobuf
         return Reply::with(200, broken);
       }},
  };
}

}  // namespace velmira::testing
