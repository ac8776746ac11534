/*
 * Keeps loaded translation models by pair name in a lock-guarded map, and a background thread
 * removes the idle ones. get_translation_model starts that thread once and then asks the
 * process-wide cache. That cache is built on first use and publishes itself through
 * TRANSLATION_MODEL_CACHE, so the thread can reach it; until then each unloader pass finds null
 * and does nothing. Finder and Loader are passed in, so the same cache can run over other folders,
 * loaders and clocks.
 */
#include "translate/model_cache.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "models/model_folders.hpp"

namespace velmira {

std::atomic<TranslationModelCache*> TRANSLATION_MODEL_CACHE{nullptr};

TranslationModelCache::TranslationModelCache(const Clock& clock, Finder find, Loader load)
    : clock_(clock), find_(std::move(find)), load_(std::move(load)) {}

Result<std::optional<ModelPtr>> TranslationModelCache::get(std::string_view x, std::string_view y) {
  const std::string name = translation_model_name(x, y);
  auto entries = entries_.lock();
  if (entries.poisoned()) return Error{"model cache lock"};
  if (auto hit = entries->find(name); hit != entries->end()) {
    hit->second.last_use = clock_.steady_now();
    return std::optional<ModelPtr>(hit->second.model);
  }
  const auto folder = find_(x, y);
  if (!folder) return std::optional<ModelPtr>();
  // Eviction happens before loading, one entry per pass, taking the entry with the smallest
  // last_use (the first one met wins a tie). With two models cached and a miss, one goes and the
  // load brings the count back to two.
  while (entries->size() >= kMaxEntries) {
    auto oldest = entries->begin();
    for (auto it = entries->begin(); it != entries->end(); ++it)
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    entries->erase(oldest);
  }
  auto model = load_(*folder, name);
  if (!model) return Error{model.error()};
  (*entries)[name] = Entry{*model, clock_.steady_now()};
  return std::optional<ModelPtr>(std::move(*model));
}

void TranslationModelCache::unload_idle() {
  auto entries = entries_.lock();
  if (entries.poisoned()) return;
  const auto now = clock_.steady_now();
  const size_t before = entries->size();
  std::erase_if(*entries, [&](const auto& item) {
    const auto last = item.second.last_use;
    // An entry stamped later than now is kept. Otherwise, with the 90 s limit, an entry last used
    // 90 s ago goes and one used 89 s ago stays.
    return last <= now && now - last >= kIdleLimit;
  });
  if (entries->size() < before) log_line("[translate] unloaded idle translation model(s)");
}

std::vector<std::string> TranslationModelCache::names() {
  auto entries = entries_.lock();
  std::vector<std::string> out;
  if (entries.poisoned()) return out;
  for (const auto& [name, entry] : *entries) out.push_back(name);
  return out;
}

namespace {

std::once_flag IDLE_UNLOADER_ONCE;

void start_idle_unloader() {
  try {
    std::thread(run_idle_unloader).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[translate] cannot start the idle translation-model unloader: %s\n", e.what());
    std::abort();
  }
}

TranslationModelCache& process_cache() {
  // Never destroyed: the detached unloader may still look at it at exit.
  static TranslationModelCache* cache = [] {
    auto* c = new TranslationModelCache(
        real_clock(),
        [](std::string_view x, std::string_view y) { return find_translation_model_dir(x, y); },
        [](const std::filesystem::path& folder, const std::string& name) {
          return load_translation_model(folder, name);
        });
    // Published only after the cache is fully built, so the unloader never reaches a half-made
    // one.
    TRANSLATION_MODEL_CACHE.store(c);
    return c;
  }();
  return *cache;
}

}  // namespace

Result<std::optional<ModelPtr>> get_translation_model(std::string_view x, std::string_view y) {
  std::call_once(IDLE_UNLOADER_ONCE, start_idle_unloader);
  return process_cache().get(x, y);
}

void run_idle_unloader() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    if (auto* cache = TRANSLATION_MODEL_CACHE.load()) cache->unload_idle();
  }
}

}  // namespace velmira
