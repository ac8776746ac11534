/*
 * Cleans model output: trim, strip two byte sequences, trim again, then collapse runaway repeats,
 * first over words and, only when that changes nothing, over UTF-8 characters. first_collapse
 * walks unit lengths downward and stops at the first one that collapse_repeats shortens. The kept
 * tokens are string_views into c3, so they are joined into a new string before c3 goes away.
 */
#include "translate/output_cleanup.hpp"

#include <algorithm>
#include <optional>

#include "platform/unicode_text.hpp"

namespace velmira {
namespace {

// With 60 words the word pass starts at min(20, 12) = 12.
constexpr size_t kMaxWordUnit = 12;
constexpr size_t kMaxCharUnit = 16;

bool same_unit(const std::vector<std::string_view>& t, size_t a, size_t b, size_t w) {
  return std::equal(t.begin() + static_cast<std::ptrdiff_t>(a), t.begin() + static_cast<std::ptrdiff_t>(a + w),
                    t.begin() + static_cast<std::ptrdiff_t>(b));
}

std::string remove_all(std::string_view text, std::string_view what) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, what.size(), what) == 0) {
      i += what.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t pos = 0;
  for (std::string_view ch : utf8_characters(text)) {
    const bool blank = is_white_space(code_point(ch));
    if (blank && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = pos;
    }
    pos += ch.size();
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Tries unit lengths from `longest` down to `shortest`; the first that
// collapses anything gives the kept tokens.
std::optional<std::vector<std::string_view>> first_collapse(const std::vector<std::string_view>& tokens,
                                                            size_t longest, size_t shortest) {
  // The w > 0 test ends the loop when shortest is 0, where --w would wrap around.
  for (size_t w = longest; w >= shortest && w > 0; --w) {
    auto r = collapse_repeats(tokens, w);
    if (r.collapsed) return std::move(r.kept);
  }
  return std::nullopt;
}

}  // namespace

Collapsed collapse_repeats(const std::vector<std::string_view>& tokens, size_t w) {
  Collapsed out;
  const size_t n = tokens.size();
  size_t i = 0;
  while (i < n) {
    // Copies are needed at i, i+w and i+2w; two copies stay untouched, so with w=2 the tokens 'a b
    // a b c' are unchanged.
    if (w > 0 && i + 3 * w <= n && same_unit(tokens, i, i + w, w) && same_unit(tokens, i + w, i + 2 * w, w)) {
      out.kept.insert(out.kept.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i),
                      tokens.begin() + static_cast<std::ptrdiff_t>(i + w));
      size_t j = i + 3 * w;
      while (j + w <= n && same_unit(tokens, i, j, w)) j += w;
      i = j;
      out.collapsed = true;
    } else {
      out.kept.push_back(tokens[i]);
      ++i;
    }
  }
  return out;
}

std::string clean_translation_output(std::string_view text) {
  const std::string_view c1 = trim_white_space(text);
  if (c1.empty()) return std::string();
  const std::string c2 = remove_all(remove_all(c1, "\xEF\xBF\xBD"), "\xEF\xBF\xBE");
  const std::string c3(trim_white_space(c2));

  const auto words = split_words(c3);
  // 'go go go home' has 4 words, so only w = min(1, 12) = 1 is tried, giving 'go home'.
  if (words.size() >= 3) {
    if (auto kept = first_collapse(words, std::min(words.size() / 3, kMaxWordUnit), 1)) {
      std::string out;
      for (size_t k = 0; k < kept->size(); ++k) {
        if (k) out.push_back(' ');
        out.append((*kept)[k]);
      }
      return out;
    }
  }
  const auto chars = utf8_characters(c3);
  // Six characters is the fewest that hold three copies of a two-character unit, the shortest unit
  // the character pass tries.
  if (chars.size() >= 6) {
    if (auto kept = first_collapse(chars, std::min(chars.size() / 3, kMaxCharUnit), 2)) {
      std::string out;
      for (std::string_view ch : *kept) out.append(ch);
      return out;
    }
  }
  return c3;
}

}  // namespace velmira
