#pragma once
// The synthetic Marian models made by scripts/fixtures/make_marian.py at build
// time, and a temporary model folder tree that the model search finds.
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"
#include "translate/translation_model.hpp"

namespace velmira::testing {

inline std::filesystem::path marian_fixture(const std::string& name) {
  return std::filesystem::path(VELMIRA_BINARY_DIR) / "fixtures" / "marian" / name;
}

inline ModelPtr load_fixture(const std::string& name) {
  auto model = load_translation_model(marian_fixture(name), name);
  EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.error());
  return model.ok() ? *model : nullptr;
}

// Model folders under $XDG_DATA_HOME/<identifier>/models, where a user's
// downloads go and which the model search looks at first when no
// application handle is set. APPDATA and LOCALAPPDATA stay unset, as a
// Linux user has them.
class ModelTree {
 public:
  explicit ModelTree(std::initializer_list<const char*> models) {
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    for (const char* m : models) add(m);
  }
  ~ModelTree() { ::unsetenv("XDG_DATA_HOME"); }

  std::filesystem::path models_dir() const { return dir_.path() / "com.vornik.velmira" / "models"; }
  // Copies a generated model folder in under `as` (default: its own name).
  std::filesystem::path add(const std::string& model, std::string as = "") {
    const auto target = models_dir() / (as.empty() ? model : as);
    std::filesystem::create_directories(target);
    std::filesystem::copy(marian_fixture(model), target, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    return target;
  }

 private:
  TempFolder dir_;
};

}  // namespace velmira::testing
