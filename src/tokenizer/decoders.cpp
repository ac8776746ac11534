// Decoders: Metaspace, ByteLevel, Replace, Strip, Fuse, ByteFallback, Sequence.
#include <fmt/format.h>

#include "tokenizer/byte_level_alphabet.hpp"
#include "tokenizer/loaders.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"

namespace velmira::tok {

namespace {

// Works by code point, so a multi-byte replacement character is compared whole. For example, with
// replacement character R and scheme Always, tokens ["RHi", "Rthere"] become ["Hi", " there"].
class Metaspace final : public Decoder {
 public:
  Metaspace(char32_t replacement, MetaspaceScheme scheme) : replacement_(replacement), scheme_(scheme) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      // The first token loses every replacement character unless nothing was prepended.
      const bool drop = i == 0 && scheme_ != MetaspaceScheme::Never;
      std::string out;
      const std::string& t = tokens[i];
      // decode_utf8 sets n to the byte length of the character at k; n both advances k and gives
      // the number of bytes to copy unchanged.
      for (size_t k = 0, n = 0; k < t.size(); k += n) {
        const char32_t c = decode_utf8(t, k, n);
        if (c != replacement_) {
          out.append(t, k, n);
        } else if (!drop) {
          out.push_back(' ');
        }
      }
      tokens[i] = std::move(out);
    }
  }

 private:
  char32_t replacement_;
  MetaspaceScheme scheme_;
};

// Maps each character back to its byte and joins every token into one byte string that is decoded
// once. This way a UTF-8 character split across tokens comes back whole.
class ByteLevel final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const std::string& t : tokens) {
      const size_t mark = bytes.size();
      bool all = true;
      for (size_t k = 0, n = 0; k < t.size() && all; k += n) {
        const auto b = char_to_byte(decode_utf8(t, k, n));
        if (b) bytes.push_back(static_cast<char>(*b));
        all = b.has_value();
      }
      // A token holding any character outside the 256-character alphabet is rolled back to mark
      // and kept as its raw text.
      if (!all) {
        bytes.resize(mark);
        bytes += t;
      }
    }
    // The result is always a single token; the joined bytes need not be valid UTF-8, hence
    // utf8_lossy.
    tokens.assign(1, utf8_lossy(bytes));
  }
};

class Replace final : public Decoder {
 public:
  Replace(std::shared_ptr<const Regex> pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) {
      std::string out;
      // find_matches returns ranges covering the whole token. Matched ranges become content and
      // the rest is copied as is.
      for (const auto& [range, is_match] : pattern_->find_matches(t)) {
        if (is_match) {
          out += content_;
        } else {
          out.append(t, range.first, range.second - range.first);
        }
      }
      t = std::move(out);
    }
  }

 private:
  std::shared_ptr<const Regex> pattern_;
  std::string content_;
};

// Removes up to start copies of content from the front and up to stop copies from the back,
// counting code points rather than bytes. For example, content ' ' with start 1 and stop 0 turns "
// a" into " a".
class Strip final : public Decoder {
 public:
  Strip(char32_t content, size_t start, size_t stop) : content_(content), start_(start), stop_(stop) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) {
      const std::vector<char32_t> cps = to_code_points(t);
      size_t begin = 0;
      while (begin < start_ && begin < cps.size() && cps[begin] == content_) ++begin;
      // Never past the front: a token shorter than `stop` simply ends up empty.
      size_t end = cps.size();
      for (size_t k = 0; k < stop_ && end > begin && cps[end - 1] == content_; ++k) --end;
      std::string out;
      for (size_t k = begin; k < end; ++k) append_utf8(out, cps[k]);
      t = std::move(out);
    }
  }

 private:
  char32_t content_;
  size_t start_, stop_;
};

// Concatenates all tokens into one. An empty list becomes a list holding one empty string.
class Fuse final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

// Gathers runs of consecutive byte tokens into bytes. A run that forms valid UTF-8 becomes one
// token; otherwise each byte of the run becomes its own replacement-character token, so token
// counts stay tied to byte counts.
class ByteFallback final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      if (is_valid_utf8(pending)) {
        out.push_back(pending);
      } else {
        for (size_t k = 0; k < pending.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
    };
    for (std::string& t : tokens) {
      if (auto b = byte_token(t)) {
        pending.push_back(static_cast<char>(*b));
      } else {
        // A non-byte token ends the current run, so bytes never merge across it.
        flush();
        out.push_back(std::move(t));
      }
    }
    flush();
    tokens = std::move(out);
  }

 private:
  // "<0xHH>" gives the byte HH (a leading '+' counts as a sign, as in the reference).
  static std::optional<unsigned char> byte_token(const std::string& t) {
    // Only the exact six-byte shape qualifies. "<0x4A>" gives 4*16 + 10 = 74, while "<0x4>" and
    // "<0X4A>" give nothing.
    if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // With '+' in the high position only the low digit counts, so "<0x+7>" gives byte 7.
    if (t[3] == '+') {
      const int lo = hex(t[4]);
      if (lo < 0) return std::nullopt;
      return static_cast<unsigned char>(lo);
    }
    const int hi = hex(t[3]), lo = hex(t[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<unsigned char>(hi * 16 + lo);
  }
};

class Sequence final : public Decoder {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Decoder>> parts) : parts_(std::move(parts)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    // Parts run in order on the same list, so each part sees the output of the one before it.
    for (const auto& p : parts_) p->decode_chain(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> parts_;
};

}  // namespace

// Dispatches on the "type" text; the field helpers throw FormatError on a missing or mistyped
// field. An unknown type reaches format_error, which always throws, so control never falls off the
// end.
std::unique_ptr<Decoder> load_decoder(const Json& value) {
  const std::string type = type_of(value, "decoder");
  if (type == "Metaspace") {
    return std::make_unique<Metaspace>(char_field(value, "replacement", "Metaspace decoder"), load_metaspace_scheme(value));
  }
  if (type == "ByteLevel") return std::make_unique<ByteLevel>();
  if (type == "Replace") {
    return std::make_unique<Replace>(load_pattern(field(value, "pattern", "Replace decoder"), "Replace decoder"),
                                     string_field(value, "content", "Replace decoder"));
  }
  if (type == "Strip") {
    return std::make_unique<Strip>(char_field(value, "content", "Strip decoder"), uint_field(value, "start", "Strip decoder"),
                                   uint_field(value, "stop", "Strip decoder"));
  }
  if (type == "Fuse") return std::make_unique<Fuse>();
  if (type == "ByteFallback") return std::make_unique<ByteFallback>();
  if (type == "Sequence") {
    // Recurses through load_parts, whose NestingGuard bounds how deep Sequence decoders can nest.
    return std::make_unique<Sequence>(load_parts<Decoder>(value, "decoders", "Sequence decoder", load_decoder));
  }
  format_error(fmt::format("unsupported decoder type `{}`", type));
}

}  // namespace velmira::tok
