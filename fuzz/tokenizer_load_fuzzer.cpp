// Any bytes as a tokenizer file: loading must fail cleanly or give a
// tokenizer that encodes and decodes without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokenizer/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tok = velmira::tok::Tokenizer::from_json(text);
  if (!tok.ok()) return 0;
  for (std::string_view sample : {"", "Hello world </s> <unk>", "  \t\n\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 1234"}) {
    auto enc = tok->encode(sample, true);
    if (enc.ok()) (void)tok->decode(enc->ids, true);
  }
  (void)tok->decode({0, 1, 2, 3, 4000000000u}, false);
  return 0;
}
