/*
 * Checks OnceValue: get is null until the first set succeeds, and later sets return false and keep
 * the first value.
 */
#include "platform/once_value.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace velmira;

TEST(OnceValue, UnsetThenSetOnceKeepsTheFirst) {
  OnceValue<std::string> v;
  EXPECT_EQ(v.get(), nullptr);
  EXPECT_TRUE(v.set("first"));
  EXPECT_FALSE(v.set("second"));
  ASSERT_NE(v.get(), nullptr);
  EXPECT_EQ(*v.get(), "first");
}
