// Marian translation on the full-size synthetic model (d_model 512, 6+6
// layers, 8 heads, vocabulary 65001) for a 15-token input and 20 decoder
// runs, at 1, 2 and 4 intra-op threads, all in one process with the thread
// counts interleaved, so that a busy moment of the machine touches every
// setting alike. Prints, per setting: median and minimum of the runs back to
// back and after 300 ms of idleness (the usual case: a sentence ends, then a
// pause), taken in pairs (a pause, one translation, another right behind it)
// so that a change of machine load between the two modes cannot pass for an
// effect of idleness; target tokens per second, the share of time outside ONNX Runtime's
// Run, and how far a decoder step is above the memory-bandwidth floor (the
// int8 weights one step streams, at the copy bandwidth measured with as many
// threads). Asserts nothing.
//
//   translate_bench [RUNS]     RUNS per setting and mode, default 15
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "translate/marian.hpp"
#include "translate/translation_model.hpp"

namespace {

using namespace velmira;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kThreadCounts[] = {1, 2, 4};
constexpr auto kIdlePause = 300ms;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string input_text() {
  std::string text;
  for (int i = 1; i <= 14; ++i) text += fmt::format("w{} ", i);  // 14 pieces + "</s>"
  return text;
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Bytes of int8 weights one cached decoder step reads: per layer the
// self-attention's four projections, the cross-attention's query and output
// projections (its keys and values were computed at step 0) and the two
// feed-forward matrices; then the output projection over the vocabulary.
double weight_bytes_per_step(const std::filesystem::path& folder) {
  std::ifstream in(folder / "config.json");
  const auto config = nlohmann::json::parse(in, nullptr, false);
  auto get = [&](const char* key, double fallback) {
    return config.is_object() && config.contains(key) && config[key].is_number() ? config[key].get<double>()
                                                                                   : fallback;
  };
  const double d = get("d_model", 512), layers = get("decoder_layers", 6), ffn = get("decoder_ffn_dim", 2048),
               vocab = get("vocab_size", 65001);
  return layers * (6 * d * d + 2 * d * ffn) + d * vocab;
}

// Bytes moved per second (read plus written) by `threads` threads each
// copying its share of a buffer far larger than the caches; best of a few.
double copy_bandwidth(int threads) {
  constexpr size_t kBytes = size_t{256} << 20;
  static std::vector<char> from(kBytes, 1), to(kBytes, 0);
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = Steady::now();
    std::vector<std::thread> workers;
    const size_t share = kBytes / static_cast<size_t>(threads);
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([t, share] { std::memcpy(to.data() + t * share, from.data() + t * share, share); });
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    best = std::max(best, 2.0 * static_cast<double>(kBytes) / seconds);
  }
  return best;
}

struct Run {
  double total_ms, decoder_ms, outside_share;
  int decoder_runs;
};

struct Setting {
  int threads;
  ModelPtr model;
  double load_ms, model_mb, floor_ms;
  std::vector<Run> back_to_back, after_idle;
};

bool translate_once(const Setting& s, const std::string& text, std::vector<Run>& into) {
  MarianStats stats;
  const auto start = Steady::now();
  auto out = marian_translate(*s.model, text, &stats);
  const auto total = Steady::now() - start;
  if (!out) {
    fmt::print(stderr, "{}\n", out.error());
    return false;
  }
  const double inside = ms(stats.encoder.run_time + stats.decoder.run_time);
  into.push_back({ms(total), ms(stats.decoder.run_time), (ms(total) - inside) / ms(total), stats.decoder.runs});
  return true;
}

template <typename F>
double median_of(const std::vector<Run>& runs, F field) {
  std::vector<double> v;
  for (const Run& r : runs) v.push_back(field(r));
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_mode(const char* title, const std::vector<Setting>& settings, bool idle) {
  fmt::print("\n{}\n", title);
  fmt::print("{:>7} {:>10} {:>10} {:>12} {:>12} {:>9} {:>12}\n", "threads", "median ms", "min ms", "target tok/s",
             "ms/step", "x floor", "outside Run");
  for (const Setting& s : settings) {
    const auto& runs = idle ? s.after_idle : s.back_to_back;
    const double med = median_of(runs, [](const Run& r) { return r.total_ms; });
    double least = runs.front().total_ms;
    for (const Run& r : runs) least = std::min(least, r.total_ms);
    const double step = median_of(runs, [](const Run& r) { return r.decoder_ms / r.decoder_runs; });
    // Each decoder run gives one target token (the last one the end token).
    const double tokens_per_s = runs.front().decoder_runs / (med / 1000.0);
    fmt::print("{:>7} {:>10.2f} {:>10.2f} {:>12.1f} {:>12.3f} {:>9.2f} {:>11.2f}%\n", s.threads, med, least,
               tokens_per_s, step, step / s.floor_ms,
               100.0 * median_of(runs, [](const Run& r) { return r.outside_share; }));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::filesystem::path folder =
      std::filesystem::path(VELMIRA_BINARY_DIR) / "fixtures" / "marian-full" / "opus-mt-en-zh";
  const double weights = weight_bytes_per_step(folder);
  fmt::print("full-size int8 Marian, 15 input tokens; {} pairs (after idle, back to back) per setting, thread counts interleaved\n",
             runs);
  fmt::print("int8 weights streamed per decoder step: {:.1f} MB\n\n", weights / 1e6);
  fmt::print("{:>7} {:>10} {:>10} {:>12} {:>14}\n", "threads", "load ms", "model MB", "copy GB/s", "floor ms/step");

  std::vector<Setting> settings;
  for (int threads : kThreadCounts) {
    // Sessions take the thread count from the environment when they are made.
    ::setenv("VAEL_ORT_THREADS", std::to_string(threads).c_str(), 1);
    const double before = resident_mb();
    const auto start = Steady::now();
    auto model = load_translation_model(folder, "opus-mt-en-zh");
    if (!model) return fmt::print(stderr, "{}\n", model.error()), 1;
    Setting s{threads, *model, ms(Steady::now() - start), resident_mb() - before, 0, {}, {}};
    const double bandwidth = copy_bandwidth(threads);
    s.floor_ms = 1000.0 * weights / bandwidth;
    fmt::print("{:>7} {:>10.0f} {:>10.1f} {:>12.1f} {:>14.3f}\n", threads, s.load_ms, s.model_mb, bandwidth / 1e9,
               s.floor_ms);
    std::fflush(stdout);
    settings.push_back(std::move(s));
  }

  const std::string text = input_text();
  std::vector<Run> warm_up;
  for (const Setting& s : settings)
    if (!translate_once(s, text, warm_up)) return 1;
  // In pairs: a translation after the pause, then one right behind it on the
  // same model, so both modes of a pair see the machine in the same moment.
  for (int i = 0; i < runs; ++i)
    for (Setting& s : settings) {
      std::this_thread::sleep_for(kIdlePause);
      if (!translate_once(s, text, s.after_idle)) return 1;
      if (!translate_once(s, text, s.back_to_back)) return 1;
    }

  print_mode("back to back", settings, false);
  print_mode("after 300 ms idle", settings, true);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  fmt::print("\npeak RSS {:.0f} MB (all three models and the copy buffers)\n", usage.ru_maxrss / 1024.0);
  return 0;
}
