/*
 * Checks env_var. An unset variable reads as nullopt and an empty one as an empty string. Valid
 * UTF-8 passes through unchanged, and any value that is not valid UTF-8 counts as unset.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace velmira;

TEST(EnvVar, AbsentOrInvalidUtf8CountsAsUnset) {
  unsetenv("VELMIRA_TEST_VAR");
  EXPECT_EQ(env_var("VELMIRA_TEST_VAR"), std::nullopt);
  setenv("VELMIRA_TEST_VAR", "", 1);
  EXPECT_EQ(env_var("VELMIRA_TEST_VAR"), "");
  setenv("VELMIRA_TEST_VAR", "caf\xC3\xA9", 1);
  EXPECT_EQ(env_var("VELMIRA_TEST_VAR"), "caf\xC3\xA9");
  setenv("VELMIRA_TEST_VAR", "bad\xFF", 1);
  EXPECT_EQ(env_var("VELMIRA_TEST_VAR"), std::nullopt);
  setenv("VELMIRA_TEST_VAR", "\xED\xA0\x80", 1);  // an encoded surrogate is not UTF-8
  EXPECT_EQ(env_var("VELMIRA_TEST_VAR"), std::nullopt);
}
