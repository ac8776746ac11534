// translate: the checks before any model, one and two hops on real models,
// missing models, clean-up and errors passed through.
#include "translate/routing.hpp"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/translate/marian_fixtures.hpp"
#include "translate/marian.hpp"
#include "translate/model_cache.hpp"

namespace velmira {
namespace {

using testing::ModelTree;

// The exact error translate returns when a needed model is absent and its download was requested;
// it is compared character for character.
const char* const kDownloading = "离线翻译模型正在下载，下载完成后自动生效";

// The real cache and models, with downloads recorded instead of started.
struct RecordingServices {
  // Each callback holds this while it appends, so both vectors stay consistent even if the
  // callbacks run concurrently.
  std::mutex mutex;
  std::vector<Hop> downloads;
  std::vector<Hop> lookups;
  // Wraps the real model cache and Marian decoder and records each lookup before delegating; the
  // download slot only records, so nothing is fetched.
  TranslationServices services{
      [this](std::string_view x, std::string_view y) {
        {
          // The lock is scoped to this block, so the model lookup itself runs unlocked.
          std::lock_guard<std::mutex> l(mutex);
          lookups.emplace_back(x, y);
        }
        return get_translation_model(x, y);
      },
      [](const TranslationModel& m, std::string_view text) { return marian_translate(m, text); },
      [this](std::string x, std::string y) {
        std::lock_guard<std::mutex> l(mutex);
        downloads.emplace_back(std::move(x), std::move(y));
      }};
};

// Each case is settled before any model is sought: blank input gives an empty result, the same
// language on both sides gives the trimmed text, and an unsupported language or pair fails naming
// the hop, e.g. zh-CN to ja reports en → ja. The empty lookups and downloads prove no model was
// touched.
TEST(Translate, DecidesCheapOutcomesWithoutAModel) {
  struct Case {
    const char* text;
    const char* src;
    const char* tgt;
    bool ok;
    const char* result;
  };
  const Case cases[] = {
      {"  \t ", "en", "fra_Latn", true, ""},
      {"  \u3000", "ja", "ko", true, ""},
      {" hi there\n", "en-US", "eng_Latn", true, "hi there"},
      {"hola", "pt", "eng_Latn", false, "暂不支持离线翻译的源语言: pt"},
      {"hello", "en", "th", false, "暂不支持离线翻译的目标语言: th"},
      {"你好", "zh-CN", "ja", false, "暂不支持 en → ja 的离线翻译"},
      {"hello", "en", "ko", false, "暂不支持 en → ko 的离线翻译"},
      {"salut", "fr", "jpn_Jpan", false, "暂不支持 en → ja 的离线翻译"},
  };
  for (const Case& c : cases) {
    // A fresh recorder per case, so one case's lookups can't satisfy another's checks.
    RecordingServices rec;
    auto r = translate(c.text, c.src, c.tgt, rec.services);
    ASSERT_EQ(r.ok(), c.ok) << c.text << " " << c.src << "->" << c.tgt;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result);
    EXPECT_TRUE(rec.lookups.empty());
    EXPECT_TRUE(rec.downloads.empty());
  }
}

// A pair with English on either side takes one hop, and any other pair goes through English in
// two. hop_supported judges a single direct pair: en↔ar passes, en→ja and fr→de fail.
TEST(Translate, PlansOneHopOrTwoThroughEnglish) {
  EXPECT_EQ(plan_hops("ja", "en"), (std::vector<Hop>{{"ja", "en"}}));
  EXPECT_EQ(plan_hops("en", "zh"), (std::vector<Hop>{{"en", "zh"}}));
  EXPECT_EQ(plan_hops("fr", "de"), (std::vector<Hop>{{"fr", "en"}, {"en", "de"}}));
  EXPECT_TRUE(hop_supported({"ar", "en"}));
  EXPECT_TRUE(hop_supported({"en", "ar"}));
  EXPECT_FALSE(hop_supported({"en", "ja"}));
  EXPECT_FALSE(hop_supported({"fr", "de"}));
}

TEST(Translate, RunsOneAndTwoHopsOnRealModels) {
  // Only these models exist for this test, and every hop the cases expect is among them.
  ModelTree tree({"opus-mt-en-fr", "opus-mt-ja-en", "opus-mt-fr-en", "opus-mt-en-de", "opus-mt-zh-en",
                  "opus-mt-en-zh"});
  struct Case {
    const char* text;
    const char* src;
    const char* tgt;
    const char* result;
    std::vector<Hop> hops;
  };
  // With auto, the Chinese text and the zho_Hans target are both zh, yet the expected hops still
  // go out to English and back.
  const Case cases[] = {
      {"  hello world ", "en", "fra_Latn", "bonjour monde", {{"en", "fr"}}},
      {"こんにちは", "ja", "eng_Latn", "hello", {{"ja", "en"}}},
      {"bonjour monde", "fr", "deu_Latn", "hallo welt", {{"fr", "en"}, {"en", "de"}}},
      {"你好世界", "auto", "zho_Hans", "你好世界", {{"zh", "en"}, {"en", "zh"}}},
      {"ok ok ok ok", "en", "fr", "ok", {{"en", "fr"}}},          // runaway repeats collapsed
      {"hello broken", "en", "fr", "bonjour", {{"en", "fr"}}},    // U+FFFD dropped
  };
  for (const Case& c : cases) {
    RecordingServices rec;
    auto r = translate(c.text, c.src, c.tgt, rec.services);
    // ASSERT ends the case on failure, so *r is never read from an error result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(rec.lookups, c.hops) << c.text;
    EXPECT_TRUE(rec.downloads.empty());
  }
}

// With only fr-en present, the first hop's model is found and the second is missing; only the
// missing one is downloaded, and the call fails with the download message.
TEST(Translate, AMissingSecondHopStartsOnlyItsDownload) {
  ModelTree tree({"opus-mt-fr-en"});
  RecordingServices rec;
  auto r = translate("bonjour", "fr", "de", rec.services);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kDownloading);
  EXPECT_EQ(rec.lookups, (std::vector<Hop>{{"fr", "en"}, {"en", "de"}}));
  EXPECT_EQ(rec.downloads, (std::vector<Hop>{{"en", "de"}}));
  // Every call that finds the model missing starts a download again.
  (void)translate("bonjour", "fr", "de", rec.services);
  // There is no deduplication: the second call misses again, so the count reaches two.
  EXPECT_EQ(rec.downloads.size(), 2u);
}

// One error comes from the lookup, the other from the translate step after a real model loads;
// either must reach the caller verbatim. The download slot fails the test if called, so an error
// is never mistaken for a missing model.
TEST(Translate, PassesModelAndCacheErrorsOnUnchanged) {
  for (const char* error : {"model cache lock", "decoder lock poisoned"}) {
    const bool at_lookup = std::string(error) == "model cache lock";
    TranslationServices s{
        [&](std::string_view, std::string_view) -> Result<std::optional<ModelPtr>> {
          if (at_lookup) return Error{error};
          return std::optional<ModelPtr>(ModelPtr(testing::load_fixture("opus-mt-en-fr")));
        },
        [&](const TranslationModel&, std::string_view) -> Result<std::string> { return Error{error}; },
        [](std::string, std::string) { ADD_FAILURE() << "no download expected"; }};
    auto r = translate("hello", "en", "fr", s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
}

}  // namespace
}  // namespace velmira

namespace velmira {
namespace {

// A download thread that cannot be created (its stack is larger than the
// address space) must end only the translation that needed it.
TEST(Translate, ADownloadThreadThatCannotStartThrowsInsteadOfEndingTheProcess) {
  // A child process holds the experiment, so if the failed thread creation ended the process, only
  // the child dies and the parent reads how.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 1 << 46 bytes is 64 TiB, the default stack for every thread created after the next call.
    pthread_attr_setstacksize(&attr, std::size_t{1} << 46);
    pthread_setattr_default_np(&attr);
    try {
      // Exit code 0 only when std::system_error is thrown, 2 if the call returns normally; a crash
      // shows as a signal.
      default_translation_services().start_download("en", "de");
    } catch (const std::system_error&) {
      _exit(0);
    }
    // _exit skips the atexit handlers and test teardown inherited from the parent.
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmira
