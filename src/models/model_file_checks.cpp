/*
 * Checks that a file on disk has the structure of a model of its kind without loading it.
 * check_model_file opens the file without blocking, requires a regular, non-empty file of the
 * expected size, maps it read-only and hands the bytes to one of three walkers. The Whisper walker
 * reads the ggml header, mel filters and vocabulary through a bounds-checked ByteReader, derives
 * from the header the tensor count and byte total the loader will build, then walks every tensor
 * record against them. The ONNX walker steps over top-level protobuf fields and demands a graph;
 * the JSON walker streams a parse that must open one object within a depth limit.
 */
#include "models/model_file_checks.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmira {
namespace {

// ---- reading ------------------------------------------------------------

// Bounds-checked little-endian reads over the file's bytes.
class ByteReader {
 public:
  // The reader does not own the bytes; every read or skip first tests left(), so at_ never passes
  // size_.
  ByteReader(const unsigned char* data, std::uint64_t size) : data_(data), size_(size) {}

  std::uint64_t offset() const { return at_; }
  std::uint64_t left() const { return size_ - at_; }

  bool i32(std::int32_t& out) {
    if (left() < 4) return false;
    std::uint32_t v = 0;
    // Assembled from the highest byte down, so the bytes 01 00 00 00 give 1 on any host; memcpy
    // then reinterprets the bits as signed.
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[at_ + static_cast<unsigned>(i)];
    std::memcpy(&out, &v, 4);
    at_ += 4;
    return true;
  }
  // The same four bytes read unsigned: ff ff ff ff gives 4294967295 where i32 gives -1.
  bool u32(std::uint32_t& out) {
    std::int32_t v = 0;
    if (!i32(v)) return false;
    std::memcpy(&out, &v, 4);
    return true;
  }
  bool skip(std::uint64_t n) {
    if (left() < n) return false;
    at_ += n;
    return true;
  }
  // No bounds test here; the caller must have checked left() against n.
  std::string_view view(std::uint64_t n) const {
    return {reinterpret_cast<const char*>(data_ + at_), static_cast<std::size_t>(n)};
  }

 private:
  const unsigned char* data_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
};

// ---- Whisper ggml ---------------------------------------------------------

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
// A file type is the quantisation version times 1000 plus the base type, so 2002 means version 2
// of base type 2.
constexpr std::int32_t kQuantVersionFactor = 1000;
constexpr std::int32_t kMelFftBins = 201;  // a 400-point FFT, fixed in whisper.cpp

// Upper bounds well above every released Whisper model (state 1280, 20
// heads, 32 layers, 128 mel bins, 51866 tokens, contexts 1500 and 448);
// whisper.cpp itself accepts larger values only to fail or abort later.
constexpr std::int32_t kMaxVocab = 1 << 18;
// whisper.cpp numbers its special tokens from 50256 up (the English models'
// 51864 tokens); a smaller vocabulary has no room for them.
constexpr std::int32_t kMinVocab = 51864;
constexpr std::int32_t kMaxAudioCtx = 1500;  // 30 s of audio: what the encoder is fed
constexpr std::int32_t kMaxTextCtx = 4096;
constexpr std::int32_t kMaxState = 8192;
constexpr std::int32_t kMaxHeads = 256;
constexpr std::int32_t kMaxLayers = 128;
constexpr std::int32_t kMaxMels = 512;
constexpr std::int32_t kMaxQuantVersion = 9;
constexpr std::int32_t kMaxTensorName = 255;

// A ggml type's id with its storage block: how many elements share a block and how many bytes the
// block takes.
struct GgmlType {
  int id;
  std::uint32_t block;  // elements per block
  std::uint32_t bytes;  // bytes per block
};

// The ggml tensor types a Whisper file may hold, with ggml's block layout.
constexpr std::array<GgmlType, 13> kGgmlTypes{{
    {0, 1, 4},      // F32
    {1, 1, 2},      // F16
    {2, 32, 18},    // Q4_0
    {3, 32, 20},    // Q4_1
    {6, 32, 22},    // Q5_0
    {7, 32, 24},    // Q5_1
    {8, 32, 34},    // Q8_0
    {10, 256, 84},  // Q2_K
    {11, 256, 110},  // Q3_K
    {12, 256, 144},  // Q4_K
    {13, 256, 176},  // Q5_K
    {14, 256, 210},  // Q6_K
    {30, 1, 2},      // BF16
}};

// Linear search over the table; an id not listed gives null.
const GgmlType* ggml_type(std::int32_t id) {
  for (const auto& t : kGgmlTypes)
    if (t.id == id) return &t;
  return nullptr;
}

// The weight type a file type stands for (ggml's ftype table), or none.
const GgmlType* weight_type_for_ftype(std::int32_t ftype) {
  switch (ftype) {
    case 0: return ggml_type(0);
    case 1: return ggml_type(1);
    case 2: return ggml_type(2);
    case 3: return ggml_type(3);
    case 7: return ggml_type(8);
    case 8: return ggml_type(6);
    case 9: return ggml_type(7);
    case 10: return ggml_type(10);
    case 11: return ggml_type(11);
    case 12: return ggml_type(12);
    case 13: return ggml_type(13);
    case 14: return ggml_type(14);
    case 24: return ggml_type(30);
    default: return nullptr;
  }
}

// Bytes of a tensor of `rows` rows of `width` elements (ggml_row_size × rows).
std::uint64_t tensor_bytes(const GgmlType& t, std::uint64_t width, std::uint64_t rows) {
  // Dividing first keeps the product small and is exact only when width is a whole number of
  // blocks, which the callers check: a block of 32 at 18 bytes, width 384 and 2 rows give 12 × 18
  // × 2 = 432 bytes.
  return width / t.block * t.bytes * rows;
}

struct WhisperHeader {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// Both bounds are inclusive.
std::string in_range(const char* what, std::int32_t v, std::int32_t lo, std::int32_t hi) {
  if (v < lo || v > hi) return fmt::format("{} {} is outside {}..{}", what, v, lo, hi);
  return {};
}

std::string check_header(const WhisperHeader& h) {
  // The ranges are tested in this order and the first failure is reported.
  for (std::string e : {in_range("vocabulary size", h.n_vocab, kMinVocab, kMaxVocab),
                        in_range("audio context", h.n_audio_ctx, 1, kMaxAudioCtx),
                        in_range("audio state", h.n_audio_state, 1, kMaxState),
                        in_range("audio head count", h.n_audio_head, 1, kMaxHeads),
                        in_range("audio layer count", h.n_audio_layer, 1, kMaxLayers),
                        in_range("text context", h.n_text_ctx, 1, kMaxTextCtx),
                        in_range("text state", h.n_text_state, 1, kMaxState),
                        in_range("text head count", h.n_text_head, 1, kMaxHeads),
                        in_range("text layer count", h.n_text_layer, 1, kMaxLayers),
                        in_range("mel bin count", h.n_mels, 1, kMaxMels)}) {
    if (!e.empty()) return e;
  }
  // expected_tensors uses the audio state alone for both halves of the model, so the two must
  // match.
  if (h.n_text_state != h.n_audio_state)
    return fmt::format("text state {} differs from audio state {}", h.n_text_state, h.n_audio_state);
  // The range checks above ensure the head counts are at least 1, so these divisions never divide
  // by zero.
  if (h.n_audio_state % h.n_audio_head != 0)
    return fmt::format("audio state {} is not a multiple of {} heads", h.n_audio_state, h.n_audio_head);
  if (h.n_text_state % h.n_text_head != 0)
    return fmt::format("text state {} is not a multiple of {} heads", h.n_text_state, h.n_text_head);
  // A negative value is rejected first so that / and % split only non-negative numbers: 1007 gives
  // version 1 and base type 7, while 10002 has version 10 and fails.
  if (h.ftype < 0 || h.ftype / kQuantVersionFactor > kMaxQuantVersion ||
      weight_type_for_ftype(h.ftype % kQuantVersionFactor) == nullptr)
    return fmt::format("unknown weight type {}", h.ftype);
  return {};
}

// The tensor count and the tensor bytes whisper.cpp's loader builds from the
// header: it allocates them before it reads a single weight, so they must
// agree with what the file holds.
struct ExpectedTensors {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// check_header must have accepted h first, since the weight type found here is dereferenced
// without a null test.
std::string expected_tensors(const WhisperHeader& h, ExpectedTensors& out) {
  const GgmlType& w = *weight_type_for_ftype(h.ftype % kQuantVersionFactor);
  const GgmlType& f32 = *ggml_type(0);
  // The convolutions are F32 when the weights are, and F16 otherwise.
  const GgmlType& conv = w.id == 0 ? f32 : *ggml_type(1);
  const std::uint64_t s = static_cast<std::uint64_t>(h.n_audio_state);
  // Weight tensors have rows of s elements: s = 384 with a 256-element block fails because 384 %
  // 256 = 128.
  if (s % w.block != 0)
    return fmt::format("state {} is not a multiple of the weight block of {}", s, w.block);
  // Each call counts one tensor and adds its bytes, so the count below follows the number of add
  // calls.
  auto add = [&](const GgmlType& t, std::uint64_t width, std::uint64_t rows) {
    ++out.count;
    out.bytes += tensor_bytes(t, width, rows);
  };
  // Encoder: positional embedding, two convolutions with biases, final norm.
  add(f32, s, static_cast<std::uint64_t>(h.n_audio_ctx));
  // The convolution kernel has width 3 and n_mels × s rows for the first layer, s × s for the
  // second.
  add(conv, 3, static_cast<std::uint64_t>(h.n_mels) * s);
  add(f32, 1, s);
  add(conv, 3, s * s);
  add(f32, 1, s);
  add(f32, s, 1);
  add(f32, s, 1);
  // One attention block with its MLP: norms, q/k/v/out, two MLP layers.
  auto block = [&] {
    add(f32, s, 1), add(f32, s, 1);              // MLP norm
    add(w, s, 4 * s), add(f32, 4 * s, 1);        // MLP up
    add(w, 4 * s, s), add(f32, s, 1);            // MLP down
    add(f32, s, 1), add(f32, s, 1);              // attention norm
    add(w, s, s), add(f32, s, 1);                // query
    add(w, s, s);                                // key
    add(w, s, s), add(f32, s, 1);                // value
    add(w, s, s), add(f32, s, 1);                // out
  };
  // Each encoder layer adds 15 tensors and each decoder layer 24; with 7 fixed encoder and 4 fixed
  // decoder tensors, 4 layers on each side give 7 + 60 + 4 + 96 = 167.
  for (std::int32_t i = 0; i < h.n_audio_layer; ++i) block();
  // Decoder: positional and token embeddings, final norm.
  add(f32, s, static_cast<std::uint64_t>(h.n_text_ctx));
  // The token embedding uses the weight type, with one row per vocabulary entry.
  add(w, s, static_cast<std::uint64_t>(h.n_vocab));
  add(f32, s, 1);
  add(f32, s, 1);
  for (std::int32_t i = 0; i < h.n_text_layer; ++i) {
    block();
    add(f32, s, 1), add(f32, s, 1);  // cross-attention norm
    add(w, s, s), add(f32, s, 1);    // query
    add(w, s, s);                    // key
    add(w, s, s), add(f32, s, 1);    // value
    add(w, s, s), add(f32, s, 1);    // out
  }
  return {};
}

// One tensor record: dims, name length, type, sizes, name, data.
std::string walk_tensor(ByteReader& r, std::set<std::string_view>& names, std::uint64_t& bytes) {
  const std::uint64_t start = r.offset();
  std::int32_t n_dims = 0, name_length = 0, type_id = 0;
  if (!r.i32(n_dims) || !r.i32(name_length) || !r.i32(type_id))
    return fmt::format("file ends inside the tensor record at byte {}", start);
  // One to four dimensions are accepted.
  if (n_dims < 1 || n_dims > 4) return fmt::format("tensor at byte {} has {} dimensions", start, n_dims);
  if (name_length < 1 || name_length > kMaxTensorName)
    return fmt::format("tensor at byte {} has a name of {} bytes", start, name_length);
  const GgmlType* type = ggml_type(type_id);
  if (type == nullptr) return fmt::format("tensor at byte {} has unknown type {}", start, type_id);
  std::uint64_t elements = 1;
  std::uint64_t width = 0;
  for (std::int32_t i = 0; i < n_dims; ++i) {
    std::int32_t ne = 0;
    if (!r.i32(ne)) return fmt::format("file ends inside the tensor record at byte {}", start);
    if (ne < 1) return fmt::format("tensor at byte {} has a dimension of {}", start, ne);
    // The first dimension is the row width; the product of all dimensions divided by it gives the
    // row count.
    if (i == 0) width = static_cast<std::uint64_t>(ne);
    elements *= static_cast<std::uint64_t>(ne);
    // whisper.cpp counts elements in 32 bits.
    if (elements > 0x7fffffffu) return fmt::format("tensor at byte {} has too many elements", start);
  }
  // A row must hold whole blocks: a width of 100 with a 32-element block fails.
  if (width % type->block != 0)
    return fmt::format("tensor at byte {} has rows of {} elements, not whole blocks", start, width);
  if (r.left() < static_cast<std::uint64_t>(name_length))
    return fmt::format("file ends inside the tensor record at byte {}", start);
  const std::string_view name = r.view(static_cast<std::uint64_t>(name_length));
  // Cannot fail, since left() was checked against the name length just above.
  r.skip(static_cast<std::uint64_t>(name_length));
  // The names are views into the mapped bytes, valid while the map lasts; a name seen before fails
  // the check.
  if (!names.insert(name).second) return fmt::format("tensor '{}' appears twice", name);
  const std::uint64_t data = tensor_bytes(*type, width, elements / width);
  if (!r.skip(data))
    return fmt::format("file ends inside the data of tensor '{}' ({} bytes short)", name, data - r.left());
  bytes += data;
  return {};
}

}  // namespace

// The parts are checked in file order (magic, header, mel filters, vocabulary, tensors), and the
// first problem ends the walk.
std::string check_whisper_bytes(const unsigned char* data, std::uint64_t size) {
  ByteReader r(data, size);
  std::uint32_t magic = 0;
  // The magic is read as a little-endian 32-bit value like every other field.
  if (!r.u32(magic) || magic != kGgmlMagic) return "not a ggml Whisper model (bad magic)";
  WhisperHeader h{};
  // Eleven 32-bit header fields are read in the order they appear in the file.
  for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                              &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels,
                              &h.ftype}) {
    if (!r.i32(*field)) return "file ends inside the model header";
  }
  if (std::string e = check_header(h); !e.empty()) return e;

  std::int32_t filter_mels = 0, filter_bins = 0;
  if (!r.i32(filter_mels) || !r.i32(filter_bins)) return "file ends inside the mel filters";
  if (filter_mels != h.n_mels)
    return fmt::format("mel filters have {} bins, the header says {}", filter_mels, h.n_mels);
  if (filter_bins != kMelFftBins) return fmt::format("mel filters have {} FFT bins, not {}", filter_bins, kMelFftBins);
  // n_mels × 201 four-byte values: 80 mel bins take 80 × 201 × 4 = 64,320 bytes.
  if (!r.skip(static_cast<std::uint64_t>(filter_mels) * static_cast<std::uint64_t>(filter_bins) * 4))
    return "file ends inside the mel filters";

  std::int32_t vocab = 0;
  if (!r.i32(vocab)) return "file ends at the vocabulary";
  // The stored vocabulary may hold fewer tokens than the header's count, never more.
  if (vocab < 0 || vocab > h.n_vocab)
    return fmt::format("vocabulary of {} tokens, the header says at most {}", vocab, h.n_vocab);
  // Each token takes at least its 4-byte length.
  if (static_cast<std::uint64_t>(vocab) * 4 > r.left()) return "file ends inside the vocabulary";
  for (std::int32_t i = 0; i < vocab; ++i) {
    std::uint32_t length = 0;
    // Each token is a 32-bit length followed by that many bytes.
    if (!r.u32(length) || !r.skip(length)) return fmt::format("file ends inside token {} of the vocabulary", i);
  }

  ExpectedTensors expected;
  if (std::string e = expected_tensors(h, expected); !e.empty()) return e;
  std::set<std::string_view> names;
  std::uint64_t bytes = 0;
  // Records are read until the file is exhausted; the count test stops a surplus record before it
  // is parsed.
  while (r.left() > 0) {
    if (names.size() == expected.count)
      return fmt::format("more than the {} tensors the header implies", expected.count);
    if (std::string e = walk_tensor(r, names, bytes); !e.empty()) return e;
  }
  // Both the tensor count and the byte total must equal what the header implies.
  if (names.size() != expected.count)
    return fmt::format("{} tensors where the header implies {}", names.size(), expected.count);
  if (bytes != expected.bytes)
    return fmt::format("{} bytes of tensor data where the header implies {}", bytes, expected.bytes);
  return {};
}

// ---- ONNX -----------------------------------------------------------------

namespace {

// Reads a base-128 number, low group first, each byte's high bit marking a following byte: 0x96
// 0x01 gives 0x16 + (1 << 7) = 150. It fails when the data ends or no final byte appears within
// ten bytes.
bool read_varint(const unsigned char* data, std::uint64_t size, std::uint64_t& at, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= size) return false;
    const unsigned char b = data[at++];
    out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

constexpr std::uint64_t kOnnxGraphField = 7;  // ModelProto.graph

}  // namespace

// Only top-level fields are walked; the contents of length-delimited fields are skipped, not
// parsed.
std::string check_onnx_bytes(const unsigned char* data, std::uint64_t size) {
  if (size == 0) return "empty file, not an ONNX model";
  std::uint64_t at = 0;
  bool graph = false;
  while (at < size) {
    const std::uint64_t start = at;
    std::uint64_t tag = 0;
    if (!read_varint(data, size, at, tag)) return fmt::format("not an ONNX model (bad field tag at byte {})", start);
    // The low three bits of the tag are the wire type and the rest the field number: tag 0x3a is
    // field 7 with wire type 2.
    const std::uint64_t field = tag >> 3;
    const unsigned wire = static_cast<unsigned>(tag & 7);
    // Protobuf allows field numbers from 1 to 2^29 − 1.
    if (field == 0 || field > 0x1fffffff)
      return fmt::format("not an ONNX model (field number {} at byte {})", field, start);
    std::uint64_t skip = 0;
    // Wire types 0 (varint), 1 (8 bytes), 2 (length-delimited) and 5 (4 bytes) are accepted; any
    // other fails.
    switch (wire) {
      case 0: {
        std::uint64_t v = 0;
        if (!read_varint(data, size, at, v)) return fmt::format("not an ONNX model (bad value at byte {})", start);
        break;
      }
      case 1: skip = 8; break;
      case 5: skip = 4; break;
      case 2:
        if (!read_varint(data, size, at, skip))
          return fmt::format("not an ONNX model (bad length at byte {})", start);
        // Only the graph's presence is recorded; its contents are not examined.
        if (field == kOnnxGraphField) graph = true;
        break;
      default: return fmt::format("not an ONNX model (wire type {} at byte {})", wire, start);
    }
    // Comparing against size − at, never at + skip, keeps a huge length from overflowing.
    if (skip > size - at) return fmt::format("not an ONNX model (field at byte {} runs past the end)", start);
    at += skip;
  }
  if (!graph) return "not an ONNX model (no graph)";
  return {};
}

// ---- JSON -----------------------------------------------------------------

namespace {

// Streams the parse: nothing is built, the depth is counted, the first
// value must open an object.
struct JsonShape : nlohmann::json::json_sax_t {
  using Json = nlohmann::json;
  // depth counts currently open objects and arrays; first stays true until an object opens; error
  // holds the first failure.
  int depth = 0;
  bool first = true;
  std::string error;

  // A scalar as the document's first value fails; later scalars are accepted.
  bool value() {
    if (first) return fail("not a JSON object");
    return true;
  }
  bool open() {
    if (++depth > kMaxJsonDepth) return fail(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
    return true;
  }
  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  // Opening an object clears first, so from then on arrays and scalars are allowed.
  bool start_object(std::size_t) override {
    first = false;
    return open();
  }
  // Keys are accepted without looking at them.
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (first) return fail("not a JSON object");
    return open();
  }
  bool end_array() override {
    --depth;
    return true;
  }
  // The byte position of the syntax error is reported.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return fail(fmt::format("not valid JSON (error at byte {})", position));
  }
};

}  // namespace

std::string check_json_bytes(const unsigned char* data, std::uint64_t size) {
  JsonShape shape;
  bool ok = false;
  try {
    // sax_parse returns false when a callback refuses or the text is invalid; "[1]" fails at
    // start_array because first is still set.
    ok = nlohmann::json::sax_parse(data, data + size, &shape);
  } catch (const std::exception& e) {
    return fmt::format("not valid JSON ({})", e.what());
  }
  // A callback's own reason takes precedence over the generic message.
  if (!shape.error.empty()) return shape.error;
  // first still being true means no object was ever opened.
  if (!ok || shape.first) return "not a JSON object";
  return {};
}

// ---- files ----------------------------------------------------------------

ModelFileKind model_file_kind_for(const std::filesystem::path& file) {
  // The extension is compared exactly, so ".ONNX" or no extension at all is checked as a Whisper
  // file.
  const auto ext = file.extension().string();
  if (ext == ".onnx") return ModelFileKind::Onnx;
  if (ext == ".json") return ModelFileKind::Json;
  return ModelFileKind::WhisperGgml;
}

std::string check_model_file(const std::filesystem::path& file, ModelFileKind kind,
                             std::optional<std::uint64_t> expected_size) {
  // Non-blocking and without a controlling terminal, so that opening a FIFO
  // or a device left under a model's name neither waits nor takes it over.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fmt::format("cannot read {}: {}", file.string(), std::system_category().message(errno));
  struct stat st {};
  // A failed fstat and a file that is not regular give the same message; the descriptor is closed
  // before each early return.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return file.string() + " is not a regular file";
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // When given, the size must match exactly; from BodyVerifier it is the count of bytes received.
  if (expected_size && size != *expected_size) {
    ::close(fd);
    return fmt::format("{} has {} bytes, expected {}", file.string(), size, *expected_size);
  }
  // A size of 0 is refused here, before mmap, which rejects a zero length.
  if (size == 0) {
    ::close(fd);
    return file.string() + " is empty";
  }
  // Mapped, not read: the walks touch only the pages they look at.
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  // The mapping stays valid after its descriptor is closed; it is unmapped once the walker
  // returns.
  if (map == MAP_FAILED) return fmt::format("cannot read {}: {}", file.string(), std::system_category().message(errno));
  const auto* bytes = static_cast<const unsigned char*>(map);
  std::string why;
  switch (kind) {
    // Each walker reads only within [bytes, bytes + size).
    case ModelFileKind::WhisperGgml: why = check_whisper_bytes(bytes, size); break;
    case ModelFileKind::Onnx: why = check_onnx_bytes(bytes, size); break;
    case ModelFileKind::Json: why = check_json_bytes(bytes, size); break;
  }
  ::munmap(map, static_cast<std::size_t>(size));
  // The path is put in front of the walker's reason.
  if (!why.empty()) return file.string() + ": " + why;
  return {};
}

}  // namespace velmira
