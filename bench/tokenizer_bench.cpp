// Encode and decode throughput of our tokenizer on the corpus, then ours
// beside the reference library's on the same files and lines, each on one
// thread, the reference timed by its Node script through its batch calls.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "reference_runner.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

using velmira::tok::Tokenizer;
namespace t = velmira::tok::testing;

// Each name is a fixture JSON under the data folder's "fixtures"; main registers one encode and
// one decode benchmark per name, and print_reference prints one table row per name.
const char* const FILES[] = {"marian_nfkc", "unigram_byte_fallback", "bpe_byte_level", "bpe_prefix"};

std::filesystem::path file_of(const char* name) { return t::data_dir() / "fixtures" / (std::string(name) + ".json"); }

// The total bytes of the corpus lines are the unit for both encode and decode throughput, so a
// decode figure counts bytes of the text the ids came from, not bytes of ids.
struct Input {
  Tokenizer tok;
  std::vector<std::string> lines;
  std::vector<std::vector<uint32_t>> ids;
  size_t bytes = 0;
};

// Encodes every line once up front, with the same `true` flag the timed calls pass, so that the
// decode benchmarks decode exactly the ids the encoder produced; a tokenizer that fails to load
// throws.
Input load(const char* name) {
  auto tok = Tokenizer::from_file(file_of(name));
  if (!tok.ok()) throw std::runtime_error(tok.error());
  Input in{std::move(tok).value(), {}, {}, 0};
  for (const auto& line : t::load_corpus()) {
    in.lines.push_back(line.get<std::string>());
    in.bytes += in.lines.back().size();
    in.ids.push_back(in.tok.encode(in.lines.back(), true)->ids);
  }
  return in;
}

void encode(benchmark::State& state, const char* name) {
  const Input in = load(name);
  for (auto _ : state) {
    for (const auto& line : in.lines) benchmark::DoNotOptimize(in.tok.encode(line, true));
  }
  // Counts input text bytes per pass over the corpus: for example, 20 kB of lines over 1000
  // iterations reports 20 MB processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}

void decode(benchmark::State& state, const char* name) {
  const Input in = load(name);
  for (auto _ : state) {
    for (const auto& ids : in.ids) benchmark::DoNotOptimize(in.tok.decode(ids, true));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}

// Ours and the reference's on the same batch, the corpus repeated kCopies
// times, both on one thread: the median of five batches each. The reference
// takes the batch in one call, so its binding's cost per call stays out.
constexpr int kCopies = 100;
constexpr int kBatches = 5;

// Runs `work` kBatches times and returns the middle time after sorting; with five batches that is
// index 2, so one slow batch does not move the result.
template <typename F>
double median_seconds(F&& work) {
  std::vector<double> times;
  for (int b = 0; b < kBatches; ++b) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void print_reference() {
  fmt::print("\nOne batch of the corpus {} times, one thread, median of {} batches (MB/s of input text):\n", kCopies,
             kBatches);
  fmt::print("  {:<24} {:>9} {:>9} {:>7}   {:>9} {:>9} {:>7}   {}\n", "", "encode", "reference", "ratio", "decode",
             "reference", "ratio", "reference cpu/wall");
  for (const char* name : FILES) {
    const Input in = load(name);
    // Our batch is the corpus repeated kCopies times, matching the "--bench" count handed to the
    // reference, so both sides time the same amount of text.
    const double bytes = static_cast<double>(in.bytes) * kCopies;
    const double encode_s = median_seconds([&] {
      for (int c = 0; c < kCopies; ++c)
        for (const auto& line : in.lines) benchmark::DoNotOptimize(in.tok.encode(line, true));
    });
    const double decode_s = median_seconds([&] {
      for (int c = 0; c < kCopies; ++c)
        for (const auto& ids : in.ids) benchmark::DoNotOptimize(in.tok.decode(ids, true));
    });
    const auto r = t::run_reference(file_of(name), "--bench " + std::to_string(kCopies));
    // The reference's bytes come from its own report, so each side's rate is divided by the bytes
    // that side processed.
    const double ref_bytes = r["bytes_per_batch"].get<double>();
    // Rates are in MB/s (bytes / seconds / 1e6); a ratio above 1 means ours was faster.
    const double ours_enc = bytes / encode_s / 1e6, ours_dec = bytes / decode_s / 1e6;
    const double ref_enc = ref_bytes / r["encode_seconds"].get<double>() / 1e6;
    const double ref_dec = ref_bytes / r["decode_seconds"].get<double>() / 1e6;
    fmt::print("  {:<24} {:>9.2f} {:>9.2f} {:>6.2f}x   {:>9.2f} {:>9.2f} {:>6.2f}x   {:.2f}\n", name, ours_enc, ref_enc,
               ours_enc / ref_enc, ours_dec, ref_dec, ours_dec / ref_dec, r["cpu_per_wall"].get<double>());
  }
}

}  // namespace

// Benchmarks are registered before Initialize so command-line filters apply to them; the reference
// table is printed afterwards, whatever filter was given.
int main(int argc, char** argv) {
  for (const char* name : FILES) {
    benchmark::RegisterBenchmark((std::string("encode/") + name).c_str(), encode, name);
    benchmark::RegisterBenchmark((std::string("decode/") + name).c_str(), decode, name);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_reference();
  return 0;
}
