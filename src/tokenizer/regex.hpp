#pragma once
// Regular expressions of tokenizer files, through Oniguruma with the
// reference library's settings (Ruby syntax, UTF-8). Compiled once; matching
// is safe from several threads at once.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "tokenizer/normalized_string.hpp"

namespace velmira::tok {

class Regex {
 public:
  static Result<std::shared_ptr<const Regex>> compile(std::string_view pattern);
  // A pattern matching `literal` exactly.
  static Result<std::shared_ptr<const Regex>> literal(std::string_view literal);

  // Successive leftmost matches; an empty match right after the previous
  // match is skipped by one character, as the reference's iterator does.
  // A failure of the engine throws StageError.
  std::vector<Offsets> find_all(std::string_view text) const;
  // All of `text` as matched and unmatched ranges (one unmatched range when
  // `text` is empty).
  Matches find_matches(std::string_view text) const;

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

 private:
  explicit Regex(void* reg) : reg_(reg) {}
  void* reg_;
};

// Flips match and non-match (the "invert" option of Split).
Matches invert(Matches m);

}  // namespace velmira::tok
