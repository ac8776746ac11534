// The model-file checks over a table of files derived from the generated
// fixtures: every good fixture passes, each damaged copy is refused.
#include "models/model_file_checks.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/audio/whisper_test_fixtures.hpp"
#include "tests/models/ggml_header_edits.hpp"
#include "tests/support/temp_folder.hpp"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;
using testing::with_field;
using testing::vocab_offset;
using enum testing::GgmlField;

fs::path marian(const std::string& file) {
  return fs::path(VELMIRA_BINARY_DIR) / "fixtures" / "marian" / "opus-mt-en-zh" / file;
}



constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct Damage {
  const char* name;
  std::function<std::string(const std::string&)> apply;
  const char* reason;  // a piece of the expected refusal
};

TEST(ModelFileChecks, GoodFixturesPass) {
  for (const char* name : {"en-gated", "zh-gated", "long", "en-gated-base"}) {
    const auto path = testing::whisper_fixture(name);
    EXPECT_EQ(check_model_file(path, ModelFileKind::WhisperGgml), "") << name;
    EXPECT_EQ(check_model_file(path, ModelFileKind::WhisperGgml, fs::file_size(path)), "") << name;
  }
  for (const char* file : {"encoder_model_int8.onnx", "decoder_model_merged_int8.onnx", "tokenizer.json", "config.json"})
    EXPECT_EQ(check_model_file(marian(file), model_file_kind_for(marian(file))), "") << file;
}

TEST(ModelFileChecks, DamagedWhisperFilesAreRefused) {
  const std::string good = read_file(testing::whisper_fixture("en-gated"));
  ASSERT_GT(good.size(), 100000u);
  const std::vector<Damage> table = {
      {"bad magic", [](std::string b) { b[0] = 'x'; return b; }, "magic"},
      {"html page", [](const std::string&) { return std::string("<!DOCTYPE html><html>gone</html>"); }, "magic"},
      {"cut in header", [](const std::string& b) { return b.substr(0, 30); }, "header"},
      {"ftype out of range", [](const std::string& b) { return with_field(b, Ftype, 4); }, "weight type"},
      {"ftype negative", [](const std::string& b) { return with_field(b, Ftype, -1); }, "weight type"},
      {"audio state 0", [](const std::string& b) { return with_field(b, AudioState, 0); }, "audio state"},
      {"text state 0", [](const std::string& b) { return with_field(b, TextState, 0); }, "text state"},
      {"text state max", [](const std::string& b) { return with_field(b, TextState, kMax); }, "text state"},
      {"states differ", [](const std::string& b) { return with_field(b, TextState, 128); }, "differs"},
      {"mels max", [](const std::string& b) { return with_field(b, Mels, kMax); }, "mel"},
      {"mels 65536", [](const std::string& b) { return with_field(b, Mels, 65536); }, "mel"},
      {"mels disagree", [](const std::string& b) { return with_field(b, Mels, 128); }, "mel"},
      {"text ctx max", [](const std::string& b) { return with_field(b, TextCtx, kMax); }, "text context"},
      {"audio ctx max", [](const std::string& b) { return with_field(b, AudioCtx, kMax); }, "audio context"},
      {"audio layers max", [](const std::string& b) { return with_field(b, AudioLayer, kMax); }, "audio layer"},
      {"text layers max", [](const std::string& b) { return with_field(b, TextLayer, kMax); }, "text layer"},
      {"text layers 2", [](const std::string& b) { return with_field(b, TextLayer, 2); }, "tensors"},
      {"audio heads max", [](const std::string& b) { return with_field(b, AudioHead, kMax); }, "audio head"},
      {"text heads max", [](const std::string& b) { return with_field(b, TextHead, kMax); }, "text head"},
      {"audio heads -1", [](const std::string& b) { return with_field(b, AudioHead, -1); }, "audio head"},
      {"text heads -1", [](const std::string& b) { return with_field(b, TextHead, -1); }, "text head"},
      {"audio heads 0", [](const std::string& b) { return with_field(b, AudioHead, 0); }, "audio head"},
      {"text heads 0", [](const std::string& b) { return with_field(b, TextHead, 0); }, "text head"},
      {"heads not dividing", [](const std::string& b) { return with_field(b, TextHead, 3); }, "multiple"},
      {"vocab max", [](const std::string& b) { return with_field(b, Vocab, kMax); }, "vocabulary"},
      {"vocab without the special tokens", [](const std::string& b) { return with_field(b, Vocab, 50000); },
       "vocabulary"},
      {"vocab one more", [](const std::string& b) { return with_field(b, Vocab, 51866); }, "tensor data"},
      {"cut at the vocabulary count", [](const std::string& b) { return b.substr(0, vocab_offset(b)); },
       "vocabulary"},
      {"vocab count huge",
       [](std::string b) {
         const std::int32_t n = kMax;
         std::memcpy(b.data() + vocab_offset(b), &n, 4);
         return b;
       },
       "vocabulary"},
      {"one byte short", [](const std::string& b) { return b.substr(0, b.size() - 1); }, "ends inside"},
      {"one byte more", [](const std::string& b) { return b + '\0'; }, "more than"},
      {"a tensor too many", [](const std::string& b) { return b + b.substr(b.size() - 4096); }, "tensor"},
  };
  TempFolder dir;
  for (const Damage& d : table) {
    const auto path = dir.path() / "ggml-base.bin";
    write_file(path, d.apply(good));
    const std::string why = check_model_file(path, ModelFileKind::WhisperGgml);
    EXPECT_NE(why.find(d.reason), std::string::npos) << d.name << ": " << why;
  }
}

TEST(ModelFileChecks, DamagedOnnxFilesAreRefused) {
  const std::string good = read_file(marian("encoder_model_int8.onnx"));
  const std::vector<Damage> table = {
      {"html page", [](const std::string&) { return std::string("<html><body>Not found</body></html>"); }, "ONNX"},
      {"one byte short", [](const std::string& b) { return b.substr(0, b.size() - 1); }, "ONNX"},
      {"zero byte appended", [](const std::string& b) { return b + '\0'; }, "ONNX"},
      {"no graph", [](const std::string&) { return std::string("\x08\x07", 2); }, "no graph"},
      {"length past the end", [](const std::string&) { return std::string("\x3a\xff\xff\x03", 4); }, "past the end"},
  };
  TempFolder dir;
  for (const Damage& d : table) {
    const auto path = dir.path() / "encoder_model_int8.onnx";
    write_file(path, d.apply(good));
    const std::string why = check_model_file(path, ModelFileKind::Onnx);
    EXPECT_NE(why.find(d.reason), std::string::npos) << d.name << ": " << why;
  }
}

TEST(ModelFileChecks, DamagedJsonFilesAreRefused) {
  const std::vector<Damage> table = {
      {"deep nesting", [](const std::string&) { return "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}"; },
       "deeper"},
      {"an array", [](const std::string&) { return std::string("[1, 2]"); }, "object"},
      {"a number", [](const std::string&) { return std::string("42"); }, "object"},
      {"cut short", [](const std::string& b) { return b.substr(0, b.size() / 2); }, "JSON"},
      {"trailing text", [](const std::string& b) { return b + " {}"; }, "JSON"},
      {"not UTF-8", [](const std::string&) { return std::string("{\"a\": \"\xff\"}"); }, "JSON"},
  };
  const std::string good = read_file(marian("config.json"));
  TempFolder dir;
  for (const Damage& d : table) {
    const auto path = dir.path() / "config.json";
    write_file(path, d.apply(good));
    const std::string why = check_model_file(path, ModelFileKind::Json);
    EXPECT_NE(why.find(d.reason), std::string::npos) << d.name << ": " << why;
  }
  // Exactly at the limit still passes: real files are far below it.
  const auto edge = dir.path() / "edge.json";
  write_file(edge, std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'));
  EXPECT_NE(check_model_file(edge, ModelFileKind::Json), "");  // an array, not an object
  write_file(edge, "{\"a\":" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + "}");
  EXPECT_EQ(check_model_file(edge, ModelFileKind::Json), "");
}

TEST(ModelFileChecks, OnlyRegularFilesCount) {
  TempFolder dir;
  const auto fifo = dir.path() / "config.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Would block for ever on a blocking open; the check answers at once.
  EXPECT_NE(check_model_file(fifo, ModelFileKind::Json).find("not a regular file"), std::string::npos);
  const auto folder = dir.path() / "ggml-base.bin";
  fs::create_directory(folder);
  EXPECT_NE(check_model_file(folder, ModelFileKind::WhisperGgml).find("not a regular file"), std::string::npos);
  EXPECT_NE(check_model_file("/dev/zero", ModelFileKind::WhisperGgml).find("not a regular file"), std::string::npos);
  EXPECT_NE(check_model_file(dir.path() / "missing.bin", ModelFileKind::WhisperGgml), "");
  const auto empty = dir.path() / "empty.onnx";
  write_file(empty, "");
  EXPECT_NE(check_model_file(empty, ModelFileKind::Onnx), "");
  // A link to a good file is followed.
  const auto link = dir.path() / "ggml-small.bin";
  fs::create_symlink(testing::whisper_fixture("en-gated"), link);
  EXPECT_EQ(check_model_file(link, ModelFileKind::WhisperGgml), "");
}

TEST(ModelFileChecks, AnnouncedSizeMustMatch) {
  const auto path = testing::whisper_fixture("en-gated");
  const auto size = fs::file_size(path);
  EXPECT_NE(check_model_file(path, ModelFileKind::WhisperGgml, size + 1).find("expected"), std::string::npos);
  EXPECT_NE(check_model_file(path, ModelFileKind::WhisperGgml, size - 1), "");
}

TEST(ModelFileChecks, KindFollowsTheName) {
  EXPECT_EQ(model_file_kind_for("a/encoder_model_int8.onnx"), ModelFileKind::Onnx);
  EXPECT_EQ(model_file_kind_for("a/tokenizer.json"), ModelFileKind::Json);
  EXPECT_EQ(model_file_kind_for("a/ggml-base.bin"), ModelFileKind::WhisperGgml);
}

}  // namespace
}  // namespace velmira
