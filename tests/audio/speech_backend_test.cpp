// Once the start-up set-up has run, loading a model writes nothing into the
// environment, which the application's other threads read meanwhile.
#include "audio/speech_backend.hpp"

#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "audio/whisper_runner.hpp"
#include "tests/audio/whisper_test_fixtures.hpp"

namespace velmira {
namespace {

std::set<std::string> environment_entries() {
  std::set<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace(*e);
  return out;
}

// The entries of `a` that `b` lacks, one a line.
std::string missing_from(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string out;
  for (const auto& entry : a)
    if (!b.contains(entry)) out += entry + "\n";
  return out;
}

TEST(SpeechBackend, ModelLoadsAfterTheStartUpSetUpLeaveTheEnvironmentAlone) {
  prepare_speech_backend();
  char** const table = environ;
  const auto entries = environment_entries();

  for (int i = 0; i < 2; ++i) {
    auto model = WhisperModel::load(testing::whisper_fixture("en-gated"));
    ASSERT_TRUE(model.ok()) << model.error();
  }

  EXPECT_EQ(environ, table) << "the environment's table was replaced";
  const auto after = environment_entries();
  EXPECT_EQ(missing_from(after, entries), "") << "added";
  EXPECT_EQ(missing_from(entries, after), "") << "removed or changed";
}

}  // namespace
}  // namespace velmira
