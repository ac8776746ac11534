/*
 * Turns the thread variable, the processor count and the audio length into whisper.cpp settings.
 * The thread count comes from the variable when it parses, else from the processor count. The
 * sample count, read at 16 kHz, sizes both the token limit and the encoder's audio context.
 * asr_decoding_params lays these, the language and the prompt choice over the library's greedy
 * defaults, while asr_context_params fixes the load-time context settings on their own.
 */
#include "audio/whisper_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "platform/env.hpp"

namespace velmira {
namespace {

constexpr float kSampleRate = 16000.0f;

// Whole-text signed decimal, as Rust's str::parse::<i32> reads it.
std::optional<int32_t> parse_i32(std::string_view text) {
  // std::from_chars takes a leading minus but not a plus, so one plus is stripped here. A second
  // sign after it is refused, so "+-5" and "++5" give no value.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  int32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // An empty text, trailing characters, or a value outside int32 all fail here. For example "12x"
  // and "99999999999" both give no value.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A float to a 32-bit integer the saturating way: NaN gives 0.
int32_t saturating_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<float>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<float>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

float seconds_of(std::size_t sample_count) { return static_cast<float>(sample_count) / kSampleRate; }

}  // namespace

int whisper_thread_count(const std::optional<std::string>& env_value, unsigned processor_count) {
  if (env_value) {
    if (auto n = parse_i32(*env_value)) return std::clamp(*n, 1, 8);
  }
  if (processor_count <= 3) return 2;
  if (processor_count <= 7) return static_cast<int>(processor_count / 2);
  return 4;
}

int whisper_thread_count() {
  return whisper_thread_count(env_var("VAEL_WHISPER_THREADS"), std::thread::hardware_concurrency());
}

int token_limit(std::size_t sample_count) {
  // Widening to int64 keeps the +8 from overflowing when the value saturated at int32 max. For
  // example, 0.5 s gives 4+8=12 and rises to 16; 1.5 s gives 12+8=20; 11 s gives 88+8=96, the cap.
  const int64_t t = int64_t{saturating_i32(std::ceil(8.0f * seconds_of(sample_count)))} + 8;
  const int64_t limit = t >= 17 ? t : 16;
  return static_cast<int>(std::min<int64_t>(limit, 96));
}

int audio_context(std::size_t sample_count) {
  // For example, 3 s gives g=150 and (150+127)/64*64=256. 6 s gives 300, then 427/64=6 and
  // 6*64=384. 29.5 s gives 1475, which rounds to 1600 and so returns 1500.
  const int64_t g = saturating_i32(std::ceil(50.0f * seconds_of(sample_count)));
  const int64_t h = (g + 127) / 64 * 64;
  if (h >= 1473) return 1500;
  return static_cast<int>(h >= 257 ? h : 256);
}

bool uses_initial_prompt(std::string_view language) { return language == "zh" || language == "cmn"; }

whisper_context_params asr_context_params() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = false;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = {0, nullptr};
  p.dtw_mem_size = 134217728;
  return p;
}

whisper_full_params asr_default_params() { return whisper_full_default_params(WHISPER_SAMPLING_GREEDY); }

whisper_full_params asr_decoding_params(std::size_t sample_count, const std::string& language, int threads) {
  whisper_full_params p = asr_default_params();
  p.n_threads = threads;
  p.no_context = true;
  p.no_timestamps = true;
  p.single_segment = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.max_tokens = token_limit(sample_count);
  p.audio_ctx = audio_context(sample_count);
  p.initial_prompt = uses_initial_prompt(language) ? INITIAL_PROMPT : nullptr;
  p.language = (language.empty() || language == "auto") ? nullptr : language.c_str();
  p.suppress_blank = true;
  p.suppress_nst = true;
  // With a zero temperature increment there are no higher-temperature fallback passes, so each run
  // decodes once, greedily.
  p.temperature = 0.0f;
  p.temperature_inc = 0.0f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  return p;
}

}  // namespace velmira
