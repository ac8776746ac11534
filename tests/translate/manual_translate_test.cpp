// manual_translate through the command table, on real models.
#include "translate/manual_translate.hpp"

#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/translate/marian_fixtures.hpp"

namespace velmira {
namespace {

using testing::ModelTree;

// Shared between call and the respond callback, so it stays valid for as long as either of them
// holds it.
struct Answered {
  std::optional<Answer> answer;
};

// Sends one manual_translate invocation through dispatch_command, the way the page would, and
// returns whatever the callback captured. If nothing arrived, the failure is recorded and an Error
// with "no answer" is returned, so callers still get a value.
Answer call(const std::shared_ptr<testing::RecordingAppHandle>& page, Json args) {
  auto answered = std::make_shared<Answered>();
  Invocation inv;
  inv.name = "manual_translate";
  inv.args = std::move(args);
  inv.handle = page;
  inv.respond = [answered](Answer a) { answered->answer = std::move(a); };
  EXPECT_TRUE(dispatch_command(std::move(inv)));
  EXPECT_TRUE(answered->answer.has_value());  // a synchronous command answers at once
  return answered->answer.value_or(Answer(Error{"no answer"}));
}

// Only the fr-en and en-de models are installed, so French reaches German by way of English. The
// script-tagged target is normalized first, the text comes back trimmed, and the recording page
// sees no events.
TEST(ManualTranslate, AnswersTheTranslationWithoutEvents) {
  ModelTree tree({"opus-mt-fr-en", "opus-mt-en-de"});
  auto page = std::make_shared<testing::RecordingAppHandle>();
  auto a = call(page, {{"text", " bonjour monde "}, {"srcLang", "fr"}, {"tgtLang", "deu_Latn"}});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, Json("hallo welt"));
  EXPECT_TRUE(page->events().empty());
}

// No models are needed here. pt and th have no offline side, and en → ko has no route, so each
// request fails with its own message.
TEST(ManualTranslate, RejectsWithTheErrorTextsOfTranslate) {
  auto page = std::make_shared<testing::RecordingAppHandle>();
  struct Case {
    const char* src;
    const char* tgt;
    const char* error;
  };
  for (const Case& c : {Case{"pt", "en", "暂不支持离线翻译的源语言: pt"},
                        Case{"en", "th", "暂不支持离线翻译的目标语言: th"},
                        Case{"en", "ko", "暂不支持 en → ko 的离线翻译"}}) {
    auto a = call(page, {{"text", "hello"}, {"srcLang", c.src}, {"tgtLang", c.tgt}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_TRUE(page->events().empty());
}

// Calls manual_translate directly. en and en-GB are treated as one language, so the text is only
// trimmed and no model is loaded.
TEST(ManualTranslate, SameLanguageAnswersTheTrimmedText) {
  auto a = manual_translate("  same  ", "en", "en-GB");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, Json("same"));
}

}  // namespace
}  // namespace velmira
