// The six window and desktop commands through the command table, with a
// fake window; the real window is exercised by the end-to-end tests.
#include <future>

#include <gtest/gtest.h>

#include "shell/scripted_backend.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fake_window_control.hpp"
#include "tests/support/recording_app_handle.hpp"

using namespace velmira;
using namespace velmira::testing;

namespace {

// A fresh handle per call, so nothing recorded by one command carries into the next.
auto handle() { return std::make_shared<RecordingAppHandle>(); }

CallResult call(const std::string& name, Json args, std::shared_ptr<FakeWindowControl> window) {
  return call_command(name, std::move(args), handle(), std::move(window));
}

}  // namespace

TEST(WindowCommands, EachMakesExactlyOneOperationAndAnswersNull) {
  struct Case {
    const char* name;
    Json args;
    const char* operation;
  };
  // Each case names the one operation string the fake must record. Numbers are printed as given,
  // so fractions prove the sizes are passed through without rounding.
  const Case cases[] = {
      {"resize_window", {{"width", 780}, {"height", 300}}, "resize 780 300"},
      // Fractions and the current size pass on unchanged; no comparison.
      {"resize_window", {{"width", 780.5}, {"height", 299.25}}, "resize 780.5 299.25"},
      {"set_always_on_top", {{"alwaysOnTop", true}}, "always_on_top true"},
      {"set_always_on_top", {{"alwaysOnTop", false}}, "always_on_top false"},
      {"minimize_window", Json::object(), "minimize"},
      {"start_drag", Json::object(), "start_drag"},
      {"close_app", Json::object(), "close"},
      {"copy_to_clipboard", {{"text", "hello"}}, "clipboard hello"},
  };
  for (const Case& c : cases) {
    auto window = std::make_shared<FakeWindowControl>();
    auto r = call(c.name, c.args, window);
    // handled means the table knows the command, and answer means the responder fired before the
    // timeout.
    ASSERT_TRUE(r.handled && r.answer) << c.name;
    ASSERT_TRUE(r.answer->ok()) << c.name << ": " << r.answer->error();
    EXPECT_TRUE(r.answer->value().is_null()) << c.name;
    // The responder must be called exactly once; call_command counts every call, not just the
    // first.
    EXPECT_EQ(r.answers, 1) << c.name;
    // The fake records every operation, so any extra call, even a repeated resize, would fail this
    // comparison.
    EXPECT_EQ(window->calls(), std::vector<std::string>{c.operation}) << c.name;
    // Commands run off the caller's thread (the window's loop), as tasks.
    EXPECT_NE(window->last_thread(), std::this_thread::get_id()) << c.name;
  }
}

TEST(WindowCommands, AFailedWindowOperationAnswersItsText) {
  // Setting the fake's error makes its operation fail, and that text becomes the answer's error
  // unchanged.
  for (const char* name : {"minimize_window", "start_drag", "close_app"}) {
    auto window = std::make_shared<FakeWindowControl>();
    window->error = "the window is gone";
    auto r = call(name, Json::object(), window);
    ASSERT_TRUE(r.answer && !r.answer->ok()) << name;
    EXPECT_EQ(r.answer->error(), "the window is gone");
  }
}

TEST(WindowCommands, NotAWindowFailsBeforeAnyArgumentIsRead) {
  // Even with arguments that would fail, the caller check comes first.
  auto r = call_command("resize_window", {{"width", "780"}}, handle(), nullptr);
  // With no window given, the command fails with this text even though its width is a mistyped
  // string.
  ASSERT_TRUE(r.answer && !r.answer->ok());
  EXPECT_EQ(r.answer->error(), "current webview is not a WebviewWindow");
}

TEST(CopyToClipboard, TextArrivesIntactEvenEmptyOrBeyondTheBasicPlane) {
  // An empty string, characters beyond U+FFFF and control characters must all reach the clipboard
  // unaltered.
  for (const std::string text : {std::string(""), std::string("翻译 🎉 𝄞 done"), std::string("line\nbreak\ttab")}) {
    auto window = std::make_shared<FakeWindowControl>();
    auto r = call("copy_to_clipboard", {{"text", text}}, window);
    ASSERT_TRUE(r.answer && r.answer->ok()) << text;
    EXPECT_EQ(window->calls(), std::vector<std::string>{"clipboard " + text});
  }
}

TEST(CopyToClipboard, WithoutTextNothingIsCopied) {
  auto window = std::make_shared<FakeWindowControl>();
  auto r = call("copy_to_clipboard", Json::object(), window);
  ASSERT_TRUE(r.answer && !r.answer->ok());
  // A missing argument is reported by key and command name before the window is touched, so no
  // operation is recorded.
  EXPECT_EQ(r.answer->error(),
            "invalid args `text` for command `copy_to_clipboard`: command copy_to_clipboard missing required key text");
  EXPECT_TRUE(window->calls().empty());
  // A clipboard failure in the fake reaches the page the same way as other window errors.
  window->error = "clipboard unavailable";
  r = call("copy_to_clipboard", {{"text", "x"}}, window);
  ASSERT_TRUE(r.answer && !r.answer->ok());
  EXPECT_EQ(r.answer->error(), "clipboard unavailable");
}

// The test mode's stand-in for the back end.
TEST(ScriptedBackend, RecordsScriptsHoldsAndReleases) {
  ScriptedBackend b;
  // The responder writes into the caller's optional, which stays empty until an answer is given;
  // the lambda returns whether the backend handled the call.
  auto invoke = [&](const std::string& name, Json args, std::optional<Answer>& out) {
    Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.respond = [&out](Answer a) { out = std::move(a); };
    return b.handle(std::move(inv));
  };
  std::optional<Answer> a1, a2, a3, a4;
  // A command nothing scripts and that is not a window command answers ok with null.
  EXPECT_TRUE(invoke("set_asr_language", {{"language", "en"}}, a1));
  ASSERT_TRUE(a1 && a1->ok());
  EXPECT_TRUE(a1->value().is_null());

  // script gives a command a fixed answer in the bridge's {ok, value} or {ok, error} form. The
  // last argument decides whether that answer is held back.
  b.script("get_available_models", Json{{"ok", true}, {"value", Json::array({1, 2})}}, false);
  invoke("get_available_models", Json::object(), a2);
  ASSERT_TRUE(a2 && a2->ok());
  EXPECT_EQ(a2->value(), Json::array({1, 2}));
  b.script("download_model", Json{{"ok", false}, {"error", "失败"}}, false);
  invoke("download_model", {{"modelId", "base"}}, a3);
  ASSERT_TRUE(a3 && !a3->ok());
  EXPECT_EQ(a3->error(), "失败");

  // A held command gets no answer until release supplies one. A second release fails because
  // nothing is waiting any more.
  b.script("toggle_pause", nullptr, true);
  invoke("toggle_pause", Json::object(), a4);
  EXPECT_FALSE(a4.has_value());
  ASSERT_TRUE(b.release("toggle_pause", Json{{"ok", true}, {"value", true}}).ok());
  ASSERT_TRUE(a4 && a4->ok());
  EXPECT_EQ(a4->value(), true);
  EXPECT_FALSE(b.release("toggle_pause", Json{{"ok", true}}).ok());

  // A window command runs for real when nothing scripts it; its answer
  // comes from a worker thread.
  auto window = std::make_shared<FakeWindowControl>();
  // The promise is shared so it outlives this scope while the worker thread answers. The
  // five-second wait keeps a missing answer from hanging the test.
  auto answered = std::make_shared<std::promise<Answer>>();
  Invocation minimize;
  minimize.name = "minimize_window";
  minimize.window = window;
  minimize.respond = [answered](Answer a) { answered->set_value(std::move(a)); };
  EXPECT_TRUE(b.handle(std::move(minimize)));
  auto future = answered->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Answer a5 = future.get();
  ASSERT_TRUE(a5.ok());
  EXPECT_EQ(window->calls(), std::vector<std::string>{"minimize"});

  // All five invocations are recorded in order as {cmd, args}, including the window command run
  // for real. After commands(true), commands(false) returns an empty record.
  Json record = b.commands(true);
  ASSERT_EQ(record.size(), 5u);
  EXPECT_EQ(record[0], (Json{{"cmd", "set_asr_language"}, {"args", {{"language", "en"}}}}));
  EXPECT_EQ(record[4]["cmd"], "minimize_window");
  EXPECT_TRUE(b.commands(false).empty());
}
