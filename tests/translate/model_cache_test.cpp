// The translation-model cache: loading, LRU eviction, idle unloading on a
// fake clock, load failures of bad model files, poisoned locks.
#include "translate/model_cache.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "models/model_folders.hpp"
#include "tests/translate/marian_fixtures.hpp"
#include "translate/marian.hpp"
#include "translate/text_files.hpp"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using testing::ModelTree;
using testing::write_file;

// Steady time is set by hand. It starts 1000 hours from the epoch, so moving back 200 s still
// gives a valid point; wall time always reads as the epoch.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return now; }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

// Uses the real model search and loader, with loads stamped by the given clock. The clock is
// captured by reference and must outlive the cache.
TranslationModelCache make_cache(const Clock& clock) {
  return TranslationModelCache(
      clock, [](std::string_view x, std::string_view y) { return find_translation_model_dir(x, y); },
      [&clock](const std::filesystem::path& f, const std::string& n) { return load_translation_model(f, n, clock); });
}

// A cache that takes any folder of the pair's name, as the presence rule
// would not take a damaged one: what the loader itself says of a bad file.
TranslationModelCache make_cache_of_any_folder(const Clock& clock) {
  return TranslationModelCache(
      clock,
      [](std::string_view x, std::string_view y) -> std::optional<std::filesystem::path> {
        // Looks only under the XDG_DATA_HOME that ModelTree sets, and takes any directory named
        // for the pair without checking its files.
        const auto dir = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.vornik.velmira" / "models" /
                         translation_model_name(x, y);
        if (!std::filesystem::is_directory(dir)) return std::nullopt;
        return dir;
      },
      [&clock](const std::filesystem::path& f, const std::string& n) { return load_translation_model(f, n, clock); });
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Gives nullptr both on an error, which is also recorded as a failure, and on a missing folder, so
// callers that need the model assert on it.
ModelPtr must_get(TranslationModelCache& cache, const char* x, const char* y) {
  auto r = cache.get(x, y);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok() || !*r) return nullptr;
  return **r;
}

// Once loaded, the model is served from memory. Its folder is deleted, yet the second look-up
// returns the same pointer, and that model still translates.
TEST(ModelCache, AHitDoesNotTouchTheDisk) {
  ModelTree tree({"opus-mt-en-fr"});
  FakeClock clock;
  auto cache = make_cache(clock);
  ModelPtr first = must_get(cache, "en", "fr");
  ASSERT_TRUE(first);
  std::filesystem::remove_all(tree.models_dir() / "opus-mt-en-fr");
  EXPECT_EQ(must_get(cache, "en", "fr"), first);
  EXPECT_EQ(*marian_translate(*first, "hello"), "bonjour");
}

// A cache holding en-fr and fr-en, both looked up at the same time.
class TwoCached : public ::testing::Test {
 protected:
  void SetUp() override {
    must_get(cache, "en", "fr");
    must_get(cache, "fr", "en");
  }
  // Members initialize in declaration order: the folders exist before SetUp runs, and clock exists
  // before the cache that keeps a reference to it.
  ModelTree tree{"opus-mt-en-fr", "opus-mt-fr-en"};
  FakeClock clock;
  TranslationModelCache cache = make_cache(clock);
};

// A pair with no folder is not an error: get answers ok with no value, prints nothing and keeps
// both cached models.
TEST_F(TwoCached, AMissingFolderLeavesTheCacheUnchanged) {
  ::testing::internal::CaptureStdout();
  auto missing = cache.get("en", "de");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(sorted(cache.names()), (std::vector<std::string>{"opus-mt-en-fr", "opus-mt-fr-en"}));
}

// The cache holds two models. ja-en loads at t, en-zh at t+1 s, and ko-en at t+2 s evicts ja-en,
// the oldest. The en-zh hit at t+3 s leaves ko-en the oldest, so reloading ja-en at t+4 s evicts
// ko-en.
TEST(ModelCache, KeepsTwoModelsAndEvictsTheLeastRecentlyUsed) {
  ModelTree tree({"opus-mt-ja-en", "opus-mt-en-zh", "opus-mt-ko-en"});
  FakeClock clock;
  auto cache = make_cache(clock);
  // A pivot ja -> zh loads both of its hops.
  must_get(cache, "ja", "en");
  clock.now += 1s;
  must_get(cache, "en", "zh");
  clock.now += 1s;
  ModelPtr ko = must_get(cache, "ko", "en");
  EXPECT_EQ(sorted(cache.names()), (std::vector<std::string>{"opus-mt-en-zh", "opus-mt-ko-en"}));
  // A hit refreshes the last use: en-zh is now the newer of the two.
  clock.now += 1s;
  must_get(cache, "en", "zh");
  clock.now += 1s;
  must_get(cache, "ja", "en");
  EXPECT_EQ(sorted(cache.names()), (std::vector<std::string>{"opus-mt-en-zh", "opus-mt-ja-en"}));
}

// Eviction drops only the cache's reference. The caller's pointer still runs the evicted en-de
// model, and the model is freed once that last reference goes, as the weak_ptr shows.
TEST(ModelCache, ARunningHopKeepsAnEvictedModelAlive) {
  ModelTree tree({"opus-mt-en-de", "opus-mt-en-fr", "opus-mt-fr-en"});
  FakeClock clock;
  auto cache = make_cache(clock);
  ModelPtr held = must_get(cache, "en", "de");
  std::weak_ptr<const TranslationModel> watch = held;
  clock.now += 1s;
  must_get(cache, "en", "fr");
  clock.now += 1s;
  must_get(cache, "fr", "en");
  EXPECT_EQ(sorted(cache.names()), (std::vector<std::string>{"opus-mt-en-fr", "opus-mt-fr-en"}));
  EXPECT_EQ(*marian_translate(*held, "hello world"), "hallo welt");
  held.reset();
  EXPECT_TRUE(watch.expired());
}

// Each search restarts one byte after the previous match, so overlapping matches count too.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Both models load at start, and fr-en is used again at start+5 s. At 89 s and at 90 s minus 1 ms
// both stay; at exactly 90 s idle en-fr goes, and fr-en reaches 90 s at start+95 s. Four cycles
// unload nothing or something, but only the two that unload print a line.
TEST_F(TwoCached, UnloadsModelsIdleForNinetySeconds) {
  const auto start = clock.now;
  clock.now = start + 5s;
  must_get(cache, "fr", "en");  // look-ups, not runs, count as use

  ::testing::internal::CaptureStdout();
  clock.now = start + 89s;
  cache.unload_idle();
  EXPECT_EQ(cache.names().size(), 2u);
  clock.now = start + 90s - 1ms;
  cache.unload_idle();
  EXPECT_EQ(cache.names().size(), 2u);
  clock.now = start + 90s;
  cache.unload_idle();
  EXPECT_EQ(cache.names(), (std::vector<std::string>{"opus-mt-fr-en"}));
  clock.now = start + 95s;
  cache.unload_idle();
  EXPECT_TRUE(cache.names().empty());
  cache.unload_idle();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "[translate] unloaded idle translation model(s)"), 2u) << out;
}

// Both models pass the 90 s idle limit in the same cycle, and a single line reports them.
TEST_F(TwoCached, OneLogLinePerCycleHoweverManyGo) {
  ::testing::internal::CaptureStdout();
  clock.now += 100s;
  cache.unload_idle();
  EXPECT_EQ(count(::testing::internal::GetCapturedStdout(), "unloaded idle"), 1u);
  EXPECT_TRUE(cache.names().empty());
}

// Moving the clock 200 s back puts the last use in the future, and the model stays cached.
TEST(ModelCache, ALastUseInTheFutureCountsAsNotIdle) {
  ModelTree tree({"opus-mt-en-fr"});
  FakeClock clock;
  auto cache = make_cache(clock);
  must_get(cache, "en", "fr");
  clock.now -= 200s;
  cache.unload_idle();
  EXPECT_EQ(cache.names().size(), 1u);
}

// Each spoil damages one file of a fresh copy of en-fr. The checks expect some text for the cut
// encoder, a parse position for bad JSON and a fixed message for invalid UTF-8, and a failed load
// leaves nothing cached.
TEST(ModelCache, BadModelFilesGiveTheirErrors) {
  struct Spoil {
    const char* what;
    std::function<void(const std::filesystem::path&)> apply;
    std::function<void(const std::string&)> check;
  };
  const Spoil spoils[] = {
      {"truncated encoder",
       [](const auto& d) {
         const auto f = d / "encoder_model_int8.onnx";
         std::filesystem::resize_file(f, std::filesystem::file_size(f) / 2);
       },
       [](const std::string& e) { EXPECT_FALSE(e.empty()); }},
      {"tokenizer.json that is not JSON", [](const auto& d) { write_file(d / "tokenizer.json", "not json"); },
       [](const std::string& e) { EXPECT_NE(e.find(" at line 1 column "), std::string::npos) << e; }},
      {"config.json that is not JSON", [](const auto& d) { write_file(d / "config.json", "{\"d_model\": 8,\n  oops}"); },
       [](const std::string& e) { EXPECT_NE(e.find(" at line 2 column "), std::string::npos) << e; }},
      {"config.json not UTF-8", [](const auto& d) { write_file(d / "config.json", "{\"a\": \"\xff\"}"); },
       [](const std::string& e) { EXPECT_EQ(e, "stream did not contain valid UTF-8"); }},
  };
  for (const Spoil& s : spoils) {
    SCOPED_TRACE(s.what);
    // A fresh tree per case, so one spoil never carries over into the next.
    ModelTree tree({});
    s.apply(tree.add("opus-mt-en-fr"));
    FakeClock clock;
    auto cache = make_cache_of_any_folder(clock);
    auto r = cache.get("en", "fr");
    ASSERT_FALSE(r.ok());
    s.check(r.error());
    EXPECT_TRUE(cache.names().empty());
  }
}

// With the real search, a folder whose encoder file is cut in half means no model: get answers ok
// with no value rather than an error.
TEST(ModelCache, AFolderWithADamagedFileCountsAsMissing) {
  // Missing, so that provisioning fetches it again instead of every
  // translation failing on it.
  ModelTree tree({});
  const auto dir = tree.add("opus-mt-en-fr");
  std::filesystem::resize_file(dir / "encoder_model_int8.onnx",
                               std::filesystem::file_size(dir / "encoder_model_int8.onnx") / 2);
  FakeClock clock;
  auto cache = make_cache(clock);
  auto r = cache.get("en", "fr");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(cache.names().empty());
}

// Loading the broken en-de first evicts en-fr, the older of the two, to make room. The load then
// fails, but the eviction stands, leaving only fr-en.
TEST(ModelCache, AFailedLoadKeepsItsEvictions) {
  ModelTree tree({"opus-mt-en-fr", "opus-mt-fr-en"});
  write_file(tree.add("opus-mt-en-de") / "tokenizer.json", "[");
  FakeClock clock;
  auto cache = make_cache_of_any_folder(clock);
  must_get(cache, "en", "fr");
  clock.now += 1s;
  must_get(cache, "fr", "en");
  EXPECT_FALSE(cache.get("en", "de").ok());
  EXPECT_EQ(cache.names(), (std::vector<std::string>{"opus-mt-fr-en"}));
}

// An array root is read with defaults, 6 decoder layers and pad id 65000. The synthetic model has
// two layers, so decoding fails later, in the runtime.
TEST(ModelCache, AConfigWithAnArrayRootLoadsWithDefaults) {
  ModelTree tree({});
  write_file(tree.add("opus-mt-en-fr") / "config.json", "[1, 2]");
  FakeClock clock;
  auto cache = make_cache_of_any_folder(clock);
  ModelPtr model = must_get(cache, "en", "fr");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->config.decoder_layers, 6);
  EXPECT_EQ(model->config.pad_token_id, 65000);
  // The two-layer model then refuses the six-layer cache: the runtime's own text.
  auto out = marian_translate(*model, "hello");
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.error().empty());
}

// 2^63 and null fall back to the defaults, while -3 and INT64_MAX are kept, and a root that is not
// an object gives all defaults. head_dim is d_model over heads (1024 / 16 = 64), zero heads leave
// it equal to d_model, and the eos and start ids stay 0 and 65000 in every case.
TEST(ModelConfig, ReadsIntegersAndFallsBackToDefaults) {
  struct Case {
    const char* json;
    std::int64_t heads, head_dim, layers, pad;
  };
  const Case cases[] = {
      {R"({"d_model": 1024, "decoder_attention_heads": 16})", 16, 64, 6, 65000},
      {R"({"d_model": 1024, "decoder_attention_heads": 0})", 0, 1024, 6, 65000},
      {R"({"decoder_attention_heads": 8.0, "decoder_layers": "6"})", 8, 64, 6, 65000},
      {R"({"decoder_layers": 9223372036854775808, "pad_token_id": -3})", 8, 64, 6, -3},
      {R"({"decoder_layers": 9223372036854775807, "pad_token_id": null})", 8, 64, 9223372036854775807, 65000},
      {R"([{"d_model": 8}])", 8, 64, 6, 65000},
      {R"("text")", 8, 64, 6, 65000},
  };
  for (const Case& c : cases) {
    auto json = parse_json(c.json);
    ASSERT_TRUE(json.ok()) << c.json;
    const ModelConfig m = read_model_config(*json);
    EXPECT_EQ(m.decoder_attention_heads, c.heads) << c.json;
    EXPECT_EQ(m.head_dim, c.head_dim) << c.json;
    EXPECT_EQ(m.decoder_layers, c.layers) << c.json;
    EXPECT_EQ(m.pad_token_id, c.pad) << c.json;
    EXPECT_EQ(m.eos_token_id, 0) << c.json;
    EXPECT_EQ(m.decoder_start_token_id, 65000) << c.json;
  }
}

// A Precompiled normalizer whose charsmap is null or missing is dropped. Loading succeeds, and the
// translation matches the untouched model's.
TEST(ModelCache, APrecompiledNormalizerWithoutCharsmapIsDropped) {
  for (const char* charsmap : {R"("precompiled_charsmap": null)", R"("x": 1)"}) {
    ModelTree tree({});
    const auto dir = tree.add("opus-mt-en-fr");
    auto text = read_text_file(dir / "tokenizer.json");
    ASSERT_TRUE(text.ok());
    auto json = *parse_json(*text);
    json["normalizer"] = nlohmann::ordered_json::parse(std::string(R"({"type": "Precompiled", )") + charsmap + "}");
    write_file(dir / "tokenizer.json", json.dump());
    FakeClock clock;
    auto cache = make_cache(clock);
    ModelPtr model = must_get(cache, "en", "fr");
    ASSERT_TRUE(model) << charsmap;
    EXPECT_EQ(*marian_translate(*model, "hello world"), "bonjour monde");
  }
}

// The loader throws for fr-en. The exception passes out of get and poisons the cache lock, and
// from then on every get, even one for the cached en-fr, answers "model cache lock".
TEST(ModelCache, APoisonedLockIsReportedEveryTime) {
  ModelTree tree({"opus-mt-en-fr", "opus-mt-fr-en"});
  FakeClock clock;
  TranslationModelCache cache(
      clock, [](std::string_view x, std::string_view y) { return find_translation_model_dir(x, y); },
      [&clock](const std::filesystem::path& f, const std::string& n) -> Result<ModelPtr> {
        if (n == "opus-mt-fr-en") throw std::runtime_error("abort while loading");
        return load_translation_model(f, n, clock);
      });
  // Held only weakly, so the test can tell whether the cache itself still keeps the model.
  std::weak_ptr<const TranslationModel> cached = must_get(cache, "en", "fr");
  ASSERT_FALSE(cached.expired());
  EXPECT_THROW((void)cache.get("fr", "en"), std::runtime_error);
  for (const char* y : {"fr", "fr", "de"}) {
    auto r = cache.get("en", y);
    ASSERT_FALSE(r.ok()) << y;
    EXPECT_EQ(r.error(), "model cache lock");
  }
  // The idle unloader skips every cycle: the long-idle model stays cached.
  ::testing::internal::CaptureStdout();
  clock.now += 1000s;
  cache.unload_idle();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(cached.expired());
}

// The loader counts the loads in progress. Four threads ask for four different pairs, and the peak
// must stay 1, so loads never overlap even across pairs.
TEST(ModelCache, LoadsNeverOverlap) {
  ModelTree tree({"opus-mt-en-fr", "opus-mt-fr-en", "opus-mt-en-de", "opus-mt-ja-en"});
  std::atomic<int> loading{0}, most{0};
  TranslationModelCache cache(
      real_clock(), [](std::string_view x, std::string_view y) { return find_translation_model_dir(x, y); },
      [&](const std::filesystem::path& f, const std::string& n) {
        const int now = ++loading;
        most = std::max(most.load(), now);
        auto r = load_translation_model(f, n);
        --loading;
        return r;
      });
  const std::pair<const char*, const char*> pairs[] = {{"en", "fr"}, {"fr", "en"}, {"en", "de"}, {"ja", "en"}};
  std::vector<std::thread> threads;
  // The init-captures copy each pair's two pointers into its thread's lambda.
  for (const auto& [x, y] : pairs) threads.emplace_back([&, x = x, y = y] { EXPECT_TRUE(cache.get(x, y).ok()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

// get_translation_model creates the process-wide cache on first use. It is null before, holds
// en-fr afterwards, and a missing pair still answers ok with no value.
TEST(GetTranslationModel, UsesTheProcessWideCache) {
  ModelTree tree({"opus-mt-en-fr"});
  EXPECT_EQ(TRANSLATION_MODEL_CACHE.load(), nullptr);
  auto r = get_translation_model("en", "fr");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  ASSERT_NE(TRANSLATION_MODEL_CACHE.load(), nullptr);
  EXPECT_EQ(TRANSLATION_MODEL_CACHE.load()->names(), (std::vector<std::string>{"opus-mt-en-fr"}));
  auto missing = get_translation_model("ko", "en");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace velmira
