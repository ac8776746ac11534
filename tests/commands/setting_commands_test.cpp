/*
 * Each setting command is called through call_command with a fresh RecordingAppHandle, and the
 * process-wide guarded values it writes (TARGET_LANGUAGE, ASR_LANGUAGE, PAUSED, CAPTURE_RUNNING,
 * TRANSCRIPT_DIR) are then read back directly. Because these values are globals, they carry over
 * from one test to the next within the process. Some tests poison a value's lock first, to check
 * that writers then leave the value alone but still answer success.
 */
#include "commands/setting_commands.hpp"

#include <gtest/gtest.h>

#include "core/process_values.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/temp_folder.hpp"

using namespace velmira;
using namespace velmira::testing;

namespace {
// Every call gets its own handle, so only a test that keeps one (as h below) can inspect what that
// handle recorded.
auto handle() { return std::make_shared<RecordingAppHandle>(); }

template <typename T>
void poison(Guarded<T>& g) {
  try {
    auto v = g.lock();
    throw 1;
  } catch (int) {
  }
}

// Copies the stored optional out under the lock, so EXPECT_EQ can compare it against a string or
// std::nullopt.
std::optional<std::string> target() { return *TARGET_LANGUAGE.lock(); }
}  // namespace

TEST(SetTargetLanguage, NormalisesAndMapsThroughTheTable) {
  // The input is trimmed (including U+3000 and tabs), matched without regard to case or to "_"
  // versus "-", and mapped through a table. So " ZH_tw " becomes zho_Hant, a full name like
  // Filipino becomes tgl_Latn, and anything unknown, empty or unmapped (klingon, tha_Thai) falls
  // back to zho_Hans.
  const std::pair<const char*, const char*> cases[] = {
      {" ZH_tw ", "zho_Hant"}, {"eng_Latn", "eng_Latn"}, {"yue_Hant", "zho_Hans"},
      {"vie", "vie_Latn"},     {"", "zho_Hans"},         {"\u3000ja\t", "jpn_Jpan"},
      {"ES-419", "spa_Latn"},  {"Filipino", "tgl_Latn"}, {"tha_Thai", "zho_Hans"},
      {"klingon", "zho_Hans"}, {"\u0130", "zho_Hans"},   {"no", "nor_Latn"},
  };
  for (auto [input, code] : cases) {
    auto r = call_command("set_target_language", {{"language", input}}, handle());
    ASSERT_TRUE(r.answer && r.answer->ok());
    EXPECT_EQ(target(), code) << input;
  }
  // A JSON null clears the target, and so does an argument object without the key, even after "de"
  // was set.
  call_command("set_target_language", {{"language", nullptr}}, handle());
  EXPECT_EQ(target(), std::nullopt);
  call_command("set_target_language", {{"language", "de"}}, handle());
  call_command("set_target_language", Json::object(), handle());
  EXPECT_EQ(target(), std::nullopt);
}

TEST(SetAsrLanguage, StoresTheTextExactlyOrUnset) {
  // Stored verbatim: "EN " keeps its space and "" stays distinct from unset.
  call_command("set_asr_language", {{"language", "EN "}}, handle());
  EXPECT_EQ(*ASR_LANGUAGE.lock(), "EN ");
  call_command("set_asr_language", {{"language", ""}}, handle());
  EXPECT_EQ(*ASR_LANGUAGE.lock(), "");
  call_command("set_asr_language", {{"language", nullptr}}, handle());
  EXPECT_EQ(*ASR_LANGUAGE.lock(), std::nullopt);
  call_command("set_asr_language", {{"language", "ja"}}, handle());
  // A number is rejected as an argument, so the earlier "ja" remains.
  auto bad = call_command("set_asr_language", {{"language", 7}}, handle());
  EXPECT_FALSE(bad.answer->ok());
  EXPECT_EQ(*ASR_LANGUAGE.lock(), "ja");  // a rejected call changes nothing
}

TEST(TogglePause, FlipsAndAnswersTheNewState) {
  // The answer is the new state, so starting from false the calls answer true and then false.
  EXPECT_EQ(call_command("toggle_pause", Json::object(), handle()).answer->value(), true);
  EXPECT_EQ(call_command("toggle_pause", Json::object(), handle()).answer->value(), false);
}

TEST(PoisonedLocks, WritersLeaveTheValueAndStillAnswerSuccess) {
  call_command("set_target_language", {{"language", "fr"}}, handle());
  call_command("set_asr_language", {{"language", "fr"}}, handle());
  poison(TARGET_LANGUAGE);
  poison(ASR_LANGUAGE);
  poison(PAUSED);
  // On poisoned locks the writes are skipped: the target stays fra_Latn (mapped from "fr"), and
  // toggle answers the unchanged false.
  auto a = call_command("set_target_language", {{"language", "de"}}, handle());
  auto b = call_command("set_asr_language", {{"language", "de"}}, handle());
  auto c = call_command("toggle_pause", Json::object(), handle());
  EXPECT_TRUE(a.answer->ok() && b.answer->ok() && c.answer->ok());
  EXPECT_EQ(target(), "fra_Latn");
  EXPECT_EQ(*ASR_LANGUAGE.lock(), "fr");
  EXPECT_EQ(c.answer->value(), false);
  EXPECT_EQ(*PAUSED.lock(), false);
}

TEST(StopAudioCapture, OnlyClearsTheFlag) {
  // Only the flag changes; nothing else is stopped or checked here.
  CAPTURE_RUNNING = true;
  auto r = call_command("stop_audio_capture", Json::object(), handle());
  EXPECT_TRUE(r.answer->ok());
  EXPECT_FALSE(CAPTURE_RUNNING);
}

TEST(OpenTranscriptsFolder, FailsUntilTheFolderIsKnown) {
  auto r = call_command("open_transcripts_folder", Json::object(), handle());
  ASSERT_FALSE(r.answer->ok());
  EXPECT_EQ(r.answer->error(), "记录目录未初始化");
}

TEST(OpenTranscriptsFolder, RecreatesADeletedFolderOpensItAndAnswersThePath) {
  TempFolder tmp;
  auto dir = tmp.path() / "com.vornik.velmira" / "transcripts";
  // The folder does not exist yet, so the command creates it, asks the handle to open it, and
  // answers its path.
  TRANSCRIPT_DIR.set(dir);
  auto h = handle();
  auto r = call_command("open_transcripts_folder", Json::object(), h);
  ASSERT_TRUE(r.answer->ok());
  EXPECT_EQ(r.answer->value(), dir.string());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(h->opened(), std::vector<std::string>{dir.string()});

  // When the handle's open fails, the command answers with that error text unchanged.
  h->open_error = "no file manager";
  r = call_command("open_transcripts_folder", Json::object(), h);
  ASSERT_FALSE(r.answer->ok());
  EXPECT_EQ(r.answer->error(), "no file manager");
}
