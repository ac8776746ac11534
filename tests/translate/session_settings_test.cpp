// Inference session settings: thread and spinning rules, the options object,
// the shared environment and session creation on real ONNX Runtime.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "tests/translate/marian_fixtures.hpp"
#include "translate/onnx_session.hpp"
#include "translate/session_settings.hpp"

namespace velmira {
namespace {

TEST(SessionSettings, IntraOpThreadsFromTheVariable) {
  struct Case {
    std::optional<std::string> value;
    int threads;
  };
  const Case cases[] = {
      {std::nullopt, 2}, {"0", 1}, {"1", 1}, {"3", 3}, {"4", 4}, {"64", 4}, {"+3", 3},
      {"18446744073709551615", 4}, {"18446744073709551616", 2}, {"-1", 2}, {" 3", 2}, {"3 ", 2},
      {"three", 2}, {"", 2}, {"+", 2}, {"-", 2}, {"++3", 2}, {"3.0", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(intra_op_threads_from(c.value), c.threads) << c.value.value_or("<unset>");
}

TEST(SessionSettings, SpinningOnlyOffForExactlyZero) {
  EXPECT_EQ(intra_op_spinning_from("0"), "0");
  for (const char* v : {"1", "00", "0 ", "", "no"}) EXPECT_EQ(intra_op_spinning_from(std::string(v)), "1") << v;
  EXPECT_EQ(intra_op_spinning_from(std::nullopt), "1");
}

TEST(SessionSettings, ReadFromTheEnvironmentEveryTime) {
  ::setenv("VAEL_ORT_THREADS", "3", 1);
  ::setenv("VAEL_ORT_SPIN", "0", 1);
  auto s = session_thread_settings();
  EXPECT_EQ(s.intra_op_threads, 3);
  EXPECT_EQ(s.intra_op_allow_spinning, "0");
  ::unsetenv("VAEL_ORT_THREADS");
  ::unsetenv("VAEL_ORT_SPIN");
  s = session_thread_settings();
  EXPECT_EQ(s.intra_op_threads, 2);
  EXPECT_EQ(s.intra_op_allow_spinning, "1");
}

std::string config_entry(const OrtSessionOptions* options, const char* key) {
  char buf[64];
  size_t size = sizeof buf;
  auto s = ort_status(ort().GetSessionConfigEntry(options, key, buf, &size));
  return s.ok() ? std::string(buf) : "<error: " + s.error() + ">";
}

TEST(SessionOptions, CarrySpinningEntries) {
  for (const char* spin : {"0", "1"}) {
    auto options = create_session_options({2, spin});
    ASSERT_TRUE(options.ok()) << options.error();
    EXPECT_EQ(config_entry(options->get(), "session.intra_op.allow_spinning"), spin);
    EXPECT_EQ(config_entry(options->get(), "session.inter_op.allow_spinning"), "0");
  }
}

TEST(OnnxRuntime, TheEnvironmentIsCreatedOnce) {
  auto first = init_onnx_runtime();
  auto second = init_onnx_runtime();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*first, *second);
}

TEST(OpenOnnxSession, ReadsInputAndOutputNames) {
  ::testing::internal::CaptureStderr();
  auto s = open_onnx_session(testing::marian_fixture("opus-mt-en-fr") / "encoder_model_int8.onnx");
  // Runtime log messages (verbose ones included) are all discarded.
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_EQ(err, "");
  }
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->input_names(), (std::vector<std::string>{"input_ids", "attention_mask"}));
  EXPECT_EQ(s->output_names(), (std::vector<std::string>{"last_hidden_state"}));
}

TEST(OpenOnnxSession, AMissingFileFailsBeforeTheRuntime) {
  const std::string path = "/nonexistent-velmira/encoder_model_int8.onnx";
  auto s = open_onnx_session(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "File at `" + path + "` does not exist");
}

TEST(OpenOnnxSession, ATruncatedFileGivesTheRuntimeMessage) {
  testing::TempFolder dir;
  const auto source = testing::marian_fixture("opus-mt-en-fr") / "decoder_model_merged_int8.onnx";
  const auto target = dir.path() / "decoder_model_merged_int8.onnx";
  std::filesystem::copy_file(source, target);
  std::filesystem::resize_file(target, std::filesystem::file_size(source) / 2);
  auto s = open_onnx_session(target);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().empty());
  EXPECT_EQ(s.error().find("does not exist"), std::string::npos) << s.error();
}


// Threads of this process now.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(OpenOnnxSession, CreatesTheIntraOpThreadsTheVariableAsks) {
  ASSERT_TRUE(init_onnx_runtime().ok());
  const auto model = testing::marian_fixture("opus-mt-en-fr") / "encoder_model_int8.onnx";
  // The caller's thread is one of the intra-op threads; one inter-op thread
  // runs the graph in order on the caller, so it adds none either.
  struct Case {
    const char* value;
    size_t added;
  };
  for (const Case& c : {Case{"1", 0}, Case{"3", 2}, Case{"4", 3}, Case{"64", 3}, Case{"x", 1}}) {
    ::setenv("VAEL_ORT_THREADS", c.value, 1);
    const size_t before = thread_count();
    auto s = open_onnx_session(model);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(thread_count() - before, c.added) << "VAEL_ORT_THREADS=" << c.value;
  }
  ::unsetenv("VAEL_ORT_THREADS");
}

// Node counts by operator type of a serialised ONNX model, subgraphs
// included: just enough of the protobuf wire format to walk
// ModelProto.graph -> GraphProto.node -> NodeProto.op_type/attribute.g(s).
class OpCounter {
 public:
  explicit OpCounter(const std::string& bytes) : bytes_(bytes) {
    for (auto [field, value] : fields(0, bytes_.size()))
      if (field == 7) graph(value);
  }
  std::map<std::string, int> counts;

 private:
  struct Span {
    size_t begin, end;
  };
  std::vector<std::pair<int, Span>> fields(size_t p, size_t end) const {
    std::vector<std::pair<int, Span>> out;
    while (p < end) {
      const std::uint64_t key = varint(p);
      const int wire = static_cast<int>(key & 7);
      if (wire == 0) {
        varint(p);
      } else if (wire == 1 || wire == 5) {
        p += wire == 1 ? 8 : 4;
      } else if (wire == 2) {
        const size_t len = varint(p);
        out.push_back({static_cast<int>(key >> 3), Span{p, p + len}});
        p += len;
      } else {
        throw std::runtime_error("unexpected wire type");
      }
    }
    return out;
  }
  std::uint64_t varint(size_t& p) const {
    std::uint64_t v = 0;
    for (int shift = 0; p < bytes_.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(bytes_[p++]);
      v |= std::uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  void graph(Span g) {
    for (auto [field, value] : fields(g.begin, g.end))
      if (field == 1) node(value);
  }
  void node(Span n) {
    for (auto [field, value] : fields(n.begin, n.end)) {
      if (field == 4) counts[bytes_.substr(value.begin, value.end - value.begin)] += 1;
      if (field == 5)  // an attribute: its graph (6) or graphs (11)
        for (auto [afield, avalue] : fields(value.begin, value.end))
          if (afield == 6 || afield == 11) graph(avalue);
    }
  }
  const std::string& bytes_;
};

// The operator counts of a model as ONNX Runtime optimises it with `options`.
std::map<std::string, int> optimised_ops(const std::filesystem::path& model, OrtSessionOptions* options) {
  testing::TempFolder dir;
  const auto out = dir.path() / "optimised.onnx";
  EXPECT_TRUE(ort_status(ort().SetOptimizedModelFilePath(options, out.c_str())).ok());
  auto session = create_onnx_session(model, options);
  EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error());
  std::ifstream in(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty());
  return OpCounter(bytes).counts;
}

std::map<std::string, int> ops_with_program_options(const std::filesystem::path& model) {
  auto options = create_session_options();
  EXPECT_TRUE(options.ok());
  register_cpu_provider(options->get());
  return optimised_ops(model, options->get());
}

// The merged decoder holds its int8 matrix product in each of its two
// branches (the first step and the cached steps), the encoder holds one.
struct Int8Products {
  const char* file;
  int products;
};
constexpr Int8Products kInt8Products[] = {{"encoder_model_int8.onnx", 1}, {"decoder_model_merged_int8.onnx", 2}};

TEST(SessionOptions, Int8ModelsFuseIntoQuantisedMatMulKernels) {
  // Dequantised as ONNX Runtime's dynamic quantiser writes it, each int8
  // matrix product becomes one DynamicQuantizeMatMul after optimisation,
  // inside the decoder's branches too.
  for (const auto& [file, products] : kInt8Products) {
    SCOPED_TRACE(file);
    auto ops = ops_with_program_options(testing::marian_fixture("opus-mt-en-fr") / file);
    EXPECT_EQ(ops["DynamicQuantizeMatMul"], products);
    EXPECT_EQ(ops["MatMulInteger"] + ops["DynamicQuantizeLinear"] + ops["MatMulIntegerToFloat"], 0);
  }
}

TEST(SessionOptions, TheOptimisationLevelReachesTheRuntime) {
  // The quantised-kernel fusion is one of the extended level's: the options
  // the program builds fuse, the same options at the basic level do not.
  const auto model = testing::marian_fixture("opus-mt-en-fr") / "decoder_model_merged_int8.onnx";
  const int products = kInt8Products[1].products;
  EXPECT_EQ(ops_with_program_options(model)["DynamicQuantizeMatMul"], products);
  auto basic = create_session_options();
  ASSERT_TRUE(basic.ok()) << basic.error();
  register_cpu_provider(basic->get());
  ASSERT_TRUE(ort_status(ort().SetSessionGraphOptimizationLevel(basic->get(), ORT_ENABLE_BASIC)).ok());
  auto ops = optimised_ops(model, basic->get());
  EXPECT_EQ(ops["DynamicQuantizeMatMul"], 0);
  EXPECT_EQ(ops["MatMulInteger"], products);
}

}  // namespace
}  // namespace velmira
