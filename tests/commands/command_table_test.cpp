/*
 * Drives the command table through call_command, which dispatches a name with JSON arguments and
 * records whether it was handled, how many answers came and the last answer. The tests cover exact
 * name matching, exactly one answer from every command, the wording of argument errors, and the
 * effects of single commands on the recording app handle, the fake window and the log. Some tests
 * change process-wide state: environment variables, the working directory, TRANSCRIPT_DIR and the
 * pipeline. The EveryCommand fixture confines that state to a temporary folder and stops the
 * pipeline afterwards.
 */
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "audio/pipeline.hpp"
#include "core/log.hpp"
#include "core/process_values.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fake_window_control.hpp"
#include "tests/support/offline_pipeline.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/temp_folder.hpp"

using namespace velmira;
using namespace velmira::testing;
using namespace std::chrono_literals;

namespace {
// Each call gets a fresh recording handle, so events, opened URLs and open errors never carry over
// between tests.
auto handle() { return std::make_shared<RecordingAppHandle>(); }
}

// Matching is exact: a change of case, a trailing space or an empty name leaves the call unhandled
// rather than answered with an error.
TEST(CommandTable, NamesMatchExactlyIncludingCase) {
  auto r = call_command("Greet", {{"name", "x"}}, handle());
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(not_found_text("Greet"), "Command Greet not found");
  EXPECT_FALSE(call_command("greet ", {{"name", "x"}}, handle()).handled);
  EXPECT_FALSE(call_command("", Json::object(), handle()).handled);
}

// Every command with empty arguments: the ones that run reach the real
// pipeline and the model store, so they are kept to this test's folder, to no
// sound server and to no network (a speech model is present, so nothing is
// downloaded), and the pipeline is stopped again at the end.
class EveryCommand : public ::testing::Test {
 protected:
  // APPDATA and LOCALAPPDATA are unset and the working directory is moved into the temporary
  // folder, so any folder lookup or relative path stays inside it. The model copied in as
  // ggml-base.bin counts as present, which keeps the download commands from fetching anything.
  void SetUp() override {
    isolate_pipeline(tmp.path());
    unsetenv("APPDATA");
    unsetenv("LOCALAPPDATA");
    std::filesystem::current_path(tmp.path());
    handle_->data_dir = tmp.path() / "data";
    std::filesystem::create_directories(tmp.path() / "data" / "models");
    // A real (synthetic) model: a file that fails the model checks counts as missing.
    std::filesystem::copy_file(whisper_fixture("en-gated"), tmp.path() / "data" / "models" / "ggml-base.bin");
  }
  // The pipeline that start_audio_capture may have started is stopped first. The working directory
  // then leaves the temporary folder before tmp is destroyed.
  void TearDown() override {
    EXPECT_TRUE(stop_pipeline_and_wait());
    std::filesystem::current_path(std::filesystem::temp_directory_path());
  }
  TempFolder tmp;
  std::shared_ptr<RecordingAppHandle> handle_ = handle();
};

// handle_ is shared by every call and no window is given, so the window commands answer their
// non-window error here. That still counts as the single answer checked.
TEST_F(EveryCommand, IsHandledAndAnswersOnce) {
  const char* names[] = {"greet", "frontend_log", "set_asr_language", "set_target_language",
                         "set_audio_source_cmd", "start_audio_capture", "stop_audio_capture",
                         "toggle_pause", "set_asr_model", "get_available_models",
                         "check_and_auto_download_model", "download_model", "manual_translate",
                         "get_transcripts_dir", "open_transcripts_folder", "copy_to_clipboard",
                         "open_url", "resize_window", "set_always_on_top", "minimize_window",
                         "start_drag", "close_app"};
  for (const char* name : names) {
    // Empty arguments: commands with required keys answer an argument error,
    // the others run; either way exactly one answer comes.
    auto r = call_command(name, Json::object(), handle_);
    EXPECT_TRUE(r.handled) << name;
    EXPECT_TRUE(r.answer.has_value()) << name;
    EXPECT_EQ(r.answers, 1) << name;
  }
  // The model on disk was found: no automatic download started.
  const auto status = call_command("check_and_auto_download_model", Json::object(), handle_);
  ASSERT_TRUE(status.answer && status.answer->ok());
  EXPECT_EQ(status.answer->value()["auto_downloading"], false);
}

TEST(CommandTable, GreetAddressesTheName) {
  auto r = call_command("greet", {{"name", "Ada"}}, handle());
  ASSERT_TRUE(r.answer && r.answer->ok());
  EXPECT_NE(r.answer->value().get<std::string>().find("Ada"), std::string::npos);
}

struct ArgCase {
  const char* command;
  Json args;
  const char* error;
};

// Errors name the first offending key. In one resize_window row width is a string while height is
// valid; in the other width is fine and height is missing. Floats are printed with a decimal point
// or an exponent, and 1e15 in full with ".0". A window is supplied, so the non-window check passes
// and the argument check decides. No window call is recorded, which shows that arguments are read
// before any window action.
TEST(CommandTable, ArgumentErrorsByKind) {
  const ArgCase cases[] = {
      {"frontend_log", Json::object(),
       "invalid args `msg` for command `frontend_log`: command frontend_log missing required key msg"},
      {"greet", {{"name", 5}}, "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
      {"greet", {{"name", -2}}, "invalid args `name` for command `greet`: invalid type: integer `-2`, expected a string"},
      {"greet", {{"name", nullptr}}, "invalid args `name` for command `greet`: invalid type: null, expected a string"},
      {"greet", {{"name", 1.5}}, "invalid args `name` for command `greet`: invalid type: floating point `1.5`, expected a string"},
      {"greet", {{"name", 100.0}}, "invalid args `name` for command `greet`: invalid type: floating point `100.0`, expected a string"},
      {"greet", {{"name", -1e20}}, "invalid args `name` for command `greet`: invalid type: floating point `-1e20`, expected a string"},
      {"greet", {{"name", 1.25e-7}}, "invalid args `name` for command `greet`: invalid type: floating point `1.25e-7`, expected a string"},
      {"greet", {{"name", 0.00001}}, "invalid args `name` for command `greet`: invalid type: floating point `0.00001`, expected a string"},
      {"greet", {{"name", 1e15}}, "invalid args `name` for command `greet`: invalid type: floating point `1000000000000000.0`, expected a string"},
      {"greet", {{"name", Json::array()}}, "invalid args `name` for command `greet`: invalid type: sequence, expected a string"},
      {"set_asr_language", {{"language", 3}},
       "invalid args `language` for command `set_asr_language`: invalid type: integer `3`, expected a string"},
      {"set_always_on_top", {{"alwaysOnTop", "yes"}},
       "invalid args `alwaysOnTop` for command `set_always_on_top`: invalid type: string \"yes\", expected a boolean"},
      {"resize_window", {{"width", "780"}, {"height", 300}},
       "invalid args `width` for command `resize_window`: invalid type: string \"780\", expected f64"},
      {"resize_window", {{"width", 780}},
       "invalid args `height` for command `resize_window`: command resize_window missing required key height"},
      {"manual_translate", {{"text", "hi"}, {"tgtLang", "en"}},
       "invalid args `srcLang` for command `manual_translate`: command manual_translate missing required key srcLang"},
      {"download_model", {{"modelId", true}},
       "invalid args `modelId` for command `download_model`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    auto window = std::make_shared<FakeWindowControl>();
    auto r = call_command(c.command, c.args, handle(), window);
    EXPECT_TRUE(window->calls().empty()) << c.command;
    ASSERT_TRUE(r.handled) << c.command;
    ASSERT_TRUE(r.answer.has_value()) << c.command;
    ASSERT_FALSE(r.answer->ok()) << c.command;
    EXPECT_EQ(r.answer->error(), c.error);
  }
}

// TMPDIR points at the test folder and XDG_RUNTIME_DIR is unset, so log_file_path resolves inside
// it. Both messages reach stdout with the "[ui] " prefix, but the file holds only the first. This
// shows that the "preview" line is kept out of the file while still being printed.
TEST(CommandTable, FrontendLogPrefixesAndFiltersLikeEveryLogLine) {
  TempFolder tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");  // the log goes to the test's folder
  ::testing::internal::CaptureStdout();
  auto a = call_command("frontend_log", {{"msg", "page ready"}}, handle());
  auto b = call_command("frontend_log", {{"msg", "x preview id=4"}}, handle());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ui] page ready\n[ui] x preview id=4\n");
  ASSERT_TRUE(a.answer && a.answer->ok() && b.answer && b.answer->ok());
  EXPECT_TRUE(a.answer->value().is_null());
  EXPECT_EQ(read_file(log_file_path()), "[ui] page ready\n");
}

// A missing msg is an argument error: nothing is printed and the log file is never created.
TEST(CommandTable, FrontendLogWithoutMessageLogsNothing) {
  TempFolder tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");  // the log goes to the test's folder
  ::testing::internal::CaptureStdout();
  auto r = call_command("frontend_log", Json::object(), handle());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(std::filesystem::exists(log_file_path()));
}

// The empty first answer relies on nothing having set TRANSCRIPT_DIR earlier in this process.
TEST(CommandTable, TranscriptsDirIsEmptyUntilSetThenThePath) {
  auto r = call_command("get_transcripts_dir", Json::object(), handle());
  ASSERT_TRUE(r.answer && r.answer->ok());
  EXPECT_EQ(r.answer->value(), "");
  TRANSCRIPT_DIR.set(std::filesystem::path("/some/where/transcripts"));
  r = call_command("get_transcripts_dir", Json::object(), handle());
  EXPECT_EQ(r.answer->value(), "/some/where/transcripts");
}

// The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, encoded as EF BF BD, with the rest of
// the path kept.
TEST(CommandTable, TranscriptsDirWithInvalidBytesIsShownWithReplacementCharacters) {
  TRANSCRIPT_DIR.set(std::filesystem::path("/tmp/bad\xFFname"));
  auto r = call_command("get_transcripts_dir", Json::object(), handle());
  EXPECT_EQ(r.answer->value(), "/tmp/bad\xEF\xBF\xBDname");
}

// Neither the space nor the unusual scheme is rejected before the opener. Once open_error is set,
// the answer carries its text verbatim, and opened() still records the failed attempt.
TEST(CommandTable, OpenUrlPassesTheUrlUncheckedAndAnswersTheOpenersError) {
  auto h = handle();
  auto r = call_command("open_url", {{"url", "https://example.org/a b"}}, h);
  ASSERT_TRUE(r.answer && r.answer->ok());
  EXPECT_TRUE(r.answer->value().is_null());
  h->open_error = "no handler for scheme";
  r = call_command("open_url", {{"url", "weird:thing"}}, h);
  ASSERT_TRUE(r.answer && !r.answer->ok());
  EXPECT_EQ(r.answer->error(), "no handler for scheme");
  EXPECT_EQ(h->opened(), (std::vector<std::string>{"https://example.org/a b", "weird:thing"}));
}

// These calls have empty arguments and no window, yet every one answers the non-window error and
// never a missing-key error. This shows that the window check comes before the arguments are read.
TEST(CommandTable, WindowCommandsFromACallerThatIsNoWindowFailBeforeReadingArguments) {
  for (const char* name : {"resize_window", "set_always_on_top", "minimize_window", "start_drag", "close_app"}) {
    auto r = call_command(name, Json::object(), handle());
    ASSERT_TRUE(r.answer && !r.answer->ok()) << name;
    EXPECT_EQ(r.answer->error(), "current webview is not a WebviewWindow") << name;
  }
}
