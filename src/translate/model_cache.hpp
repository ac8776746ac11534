#pragma once
// The cache of loaded translation models and its idle unloader. At most two
// models stay cached after any load (the least recently used one makes room),
// models idle for 90 s or more are unloaded, and a hop that holds a model
// keeps it alive after its entry is gone.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "translate/translation_model.hpp"

namespace velmira {

class TranslationModelCache {
 public:
  // Finds the folder of a pair ("opus-mt-<x>-<y>" with all four files).
  using Finder = std::function<std::optional<std::filesystem::path>(std::string_view, std::string_view)>;
  // Loads one folder under the given model name.
  using Loader = std::function<Result<ModelPtr>(const std::filesystem::path&, const std::string&)>;

  static constexpr size_t kMaxEntries = 2;
  static constexpr std::chrono::seconds kIdleLimit{90};

  TranslationModelCache(const Clock& clock, Finder find, Loader load);

  // The model of the pair x -> y: from the cache (its last use refreshed, the
  // disk not consulted), or loaded while the cache lock is held, after the
  // least recently used entries have made room. nullopt when the folder is not
  // on disk (the cache is unchanged). Errors: "model cache lock" when the lock
  // is poisoned; a load's error text (evictions already made stay made).
  Result<std::optional<ModelPtr>> get(std::string_view x, std::string_view y);

  // One pass of the idle unloader: removes every entry last used 90 s or more
  // ago and logs "[translate] unloaded idle translation model(s)" once when it
  // removed any. A poisoned lock skips the pass.
  void unload_idle();

  // The cached model names, for diagnostics and tests.
  std::vector<std::string> names();

 private:
  struct Entry {
    ModelPtr model;
    std::chrono::steady_clock::time_point last_use;
  };
  const Clock& clock_;
  Finder find_;
  Loader load_;
  Guarded<std::unordered_map<std::string, Entry>> entries_;
};

// The process-wide cache over the real clock, folders and loader; null until
// the first get_translation_model creates it.
extern std::atomic<TranslationModelCache*> TRANSLATION_MODEL_CACHE;

// get() on the process-wide cache. The first call of the process starts the
// idle unloader thread (failing to start it ends the process).
Result<std::optional<ModelPtr>> get_translation_model(std::string_view x, std::string_view y);

// Body of the idle-unloader thread: every 10 s one unload_idle() pass over
// TRANSLATION_MODEL_CACHE once it exists. Never returns.
[[noreturn]] void run_idle_unloader();

}  // namespace velmira
