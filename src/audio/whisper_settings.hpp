#pragma once
// How every recognition run is configured: the context settings the model is
// loaded with, and the greedy decoding settings sized to the audio (token
// limit, audio context), the thread count and the initial prompt.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <whisper.h>

namespace velmira {

// Offered to the decoder for Mandarin runs.
inline constexpr const char* INITIAL_PROMPT =
    "以下是普通话与英文混合的日常对话，请使用简体中文并正确添加逗号和句号。";

// Threads per run: `env_value` (VAEL_WHISPER_THREADS) when it is a whole
// signed 32-bit decimal number, limited to 1..8; otherwise 2 for up to 3
// logical processors (or an unknown count of 0), half of 4..7, and 4 from 8.
int whisper_thread_count(const std::optional<std::string>& env_value, unsigned processor_count);
// The same with the variable read now and the machine's processor count.
int whisper_thread_count();

// Tokens per segment: ceil(8 per second) + 8, between 16 and 96.
int token_limit(std::size_t sample_count);
// Encoder positions: 50 per second rounded up to a multiple of 64 (after
// adding 127), at least 256; 1500 (the whole window) from 1473.
int audio_context(std::size_t sample_count);

// Whether a run in `language` carries INITIAL_PROMPT ("zh" and "cmn").
bool uses_initial_prompt(std::string_view language);

// CPU only, no flash attention, no DTW timestamps.
whisper_context_params asr_context_params();

// The library's greedy defaults.
whisper_full_params asr_default_params();

// The decoding settings of one run over `sample_count` samples. `language`
// is "auto" or empty for detection, else a Whisper code; the returned
// settings point into it, so it must outlive them.
whisper_full_params asr_decoding_params(std::size_t sample_count, const std::string& language, int threads);

}  // namespace velmira
