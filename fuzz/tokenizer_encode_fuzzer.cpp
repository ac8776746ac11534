// Any text through every generated tokenizer file: encoding and decoding
// never crash, and decoding any id sequence never crashes either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.hpp"

namespace {

const std::vector<std::unique_ptr<velmira::tok::Tokenizer>>& tokenizers() {
  static const auto all = [] {
    std::vector<std::unique_ptr<velmira::tok::Tokenizer>> out;
    for (const auto& entry : std::filesystem::directory_iterator(VELMIRA_FIXTURE_DIR)) {
      auto t = velmira::tok::Tokenizer::from_file(entry.path());
      if (t.ok()) out.push_back(std::make_unique<velmira::tok::Tokenizer>(std::move(t).value()));
    }
    if (out.empty()) std::abort();  // the fixtures are missing: nothing would be tested
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& all = tokenizers();
  const auto& tok = *all[data[0] % all.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto enc = tok.encode(text, (data[0] & 0x80) != 0);
  if (enc.ok()) {
    (void)tok.decode(enc->ids, true);
    (void)tok.decode(enc->ids, false);
  }
  std::vector<uint32_t> ids;
  for (size_t i = 1; i + 1 < size; i += 2) ids.push_back(static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8));
  (void)tok.decode(ids, (data[0] & 1) != 0);
  return 0;
}
