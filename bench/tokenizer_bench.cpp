// Encode and decode throughput of our tokenizer on the corpus, then the
// reference library's on the same files and lines, timed by its Node script.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "reference_runner.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

using velmira::tok::Tokenizer;
namespace t = velmira::tok::testing;

const char* const FILES[] = {"marian_nfkc", "unigram_byte_fallback", "bpe_byte_level", "bpe_prefix"};

std::filesystem::path file_of(const char* name) { return t::data_dir() / "fixtures" / (std::string(name) + ".json"); }

struct Input {
  Tokenizer tok;
  std::vector<std::string> lines;
  std::vector<std::vector<uint32_t>> ids;
  size_t bytes = 0;
};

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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}

void decode(benchmark::State& state, const char* name) {
  const Input in = load(name);
  for (auto _ : state) {
    for (const auto& ids : in.ids) benchmark::DoNotOptimize(in.tok.decode(ids, true));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}

void print_reference() {
  fmt::print("\nReference library (Node binding, same corpus, same input bytes):\n");
  for (const char* name : FILES) {
    const auto r = t::run_reference(file_of(name), "--bench 20");
    const double bytes = r["bytes_per_round"].get<double>() * r["rounds"].get<double>();
    fmt::print("  {:<24} encode {:8.2f} MB/s   decode {:8.2f} MB/s\n", name, bytes / r["encode_seconds"].get<double>() / 1e6,
               bytes / r["decode_seconds"].get<double>() / 1e6);
  }
}

}  // namespace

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
