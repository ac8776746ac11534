#pragma once
// Real model files for the download tests to serve: a download is kept only
// when it passes the model-file check, so the bodies are the synthetic
// models of the build tree (scripts/fixtures), not arbitrary bytes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

namespace velmira::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A synthetic Whisper model ("en-gated", "zh-gated", "credits", ...), about 8 MB.
inline const std::string& whisper_body(const std::string& name) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    const auto path = std::filesystem::path(VELMIRA_BINARY_DIR) / "fixtures" / "whisper" / ("whisper-" + name + ".bin");
    it = cache.emplace(name, slurp(path)).first;
  }
  return it->second;
}

// The files of a synthetic translation model, in download order (encoder,
// decoder, tokenizer.json, config.json). config.json is padded with one more
// key past 1,000 bytes, so that a copy on disk counts as already there.
inline std::string translation_body(int index) {
  static const char* const names[] = {"encoder_model_int8.onnx", "decoder_model_merged_int8.onnx", "tokenizer.json",
                                      "config.json"};
  const auto folder = std::filesystem::path(VELMIRA_BINARY_DIR) / "fixtures" / "marian" / "opus-mt-zh-en";
  std::string body = slurp(folder / names[index]);
  if (index == 3) {
    const auto brace = body.rfind('}');
    body = body.substr(0, brace) + ",\"padding\":\"" + std::string(1200, 'p') + "\"}\n";
  }
  return body;
}

// An HTML page of about `size` bytes, as a hub's error or login page.
inline std::string html_page(std::size_t size) {
  std::string page = "<!DOCTYPE html><html><head><title>Hub</title></head><body>";
  while (page.size() + 16 < size) page += "<p>not here</p>\n";
  return page + "</body></html>";
}

}  // namespace velmira::testing
