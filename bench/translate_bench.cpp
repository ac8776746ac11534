// Marian translation on the full-size synthetic model (d_model 512, 6+6
// layers, 8 heads, vocabulary 65001) for a 15-token input and 20 decoder
// runs, at 1, 2 and 4 intra-op threads. Each setting runs in a child process
// of its own so that its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "translate/marian.hpp"
#include "translate/onnx_session.hpp"
#include "translate/translation_model.hpp"

namespace {

using namespace velmira;
using Clock = std::chrono::steady_clock;

constexpr int kRepeats = 5;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string input_text() {
  std::string text;
  for (int i = 1; i <= 14; ++i) text += fmt::format("w{} ", i);  // 14 pieces + "</s>"
  return text;
}

int run_setting(const std::filesystem::path& folder, int threads) {
  ::setenv("VAEL_ORT_THREADS", std::to_string(threads).c_str(), 1);
  if (auto env = init_onnx_runtime(); !env) return fmt::print(stderr, "{}\n", env.error()), 1;

  // Session creation alone, released again before the model used below loads.
  std::chrono::nanoseconds created{0};
  {
    const auto t0 = Clock::now();
    auto enc = open_onnx_session(folder / "encoder_model_int8.onnx");
    auto dec = open_onnx_session(folder / "decoder_model_merged_int8.onnx");
    created = Clock::now() - t0;
    if (!enc || !dec) return fmt::print(stderr, "{}\n", enc ? dec.error() : enc.error()), 1;
  }

  auto model = load_translation_model(folder, "opus-mt-en-zh");
  if (!model) return fmt::print(stderr, "{}\n", model.error()), 1;
  const std::string text = input_text();
  if (auto warm = marian_translate(**model, text); !warm) return fmt::print(stderr, "{}\n", warm.error()), 1;

  std::chrono::nanoseconds total{0}, inside{0};
  int decoder_runs = 0;
  for (int i = 0; i < kRepeats; ++i) {
    MarianStats stats;
    const auto start = Clock::now();
    auto out = marian_translate(**model, text, &stats);
    total += Clock::now() - start;
    if (!out) return fmt::print(stderr, "{}\n", out.error()), 1;
    inside += stats.encoder.run_time + stats.decoder.run_time;
    decoder_runs = stats.decoder.runs;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double per_total = ms(total) / kRepeats, per_inside = ms(inside) / kRepeats;
  fmt::print("{:>7} {:>13.1f} {:>12} {:>12.2f} {:>12.2f} {:>12.3f} {:>9.2f}% {:>12.1f}\n", threads, ms(created),
             decoder_runs, per_total, per_inside, per_total - per_inside,
             100.0 * (per_total - per_inside) / per_total, usage.ru_maxrss / 1024.0);
  return 0;
}

}  // namespace

int main() {
  const std::filesystem::path folder = std::filesystem::path(VELMIRA_BINARY_DIR) / "fixtures" / "marian-full" / "opus-mt-en-zh";
  fmt::print("full-size int8 Marian, 15 input tokens, mean of {} translations after one warm-up\n", kRepeats);
  fmt::print("{:>7} {:>13} {:>12} {:>12} {:>12} {:>12} {:>10} {:>12}\n", "threads", "sessions ms", "decoder runs",
             "translate ms", "in Run ms", "outside ms", "outside", "peak RSS MB");
  std::fflush(stdout);
  int status = 0;
  for (int threads : {1, 2, 4}) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int rc = run_setting(folder, threads);
      std::fflush(stdout);
      std::_Exit(rc);
    }
    int child_status = 0;
    ::waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
  }
  return status;
}
