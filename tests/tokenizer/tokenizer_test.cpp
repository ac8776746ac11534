#include <gtest/gtest.h>

#include "tokenizer/tokenizer.hpp"

namespace velmira::tok {
namespace {

TEST(Tokenizer, Placeholder) { EXPECT_FALSE(Tokenizer::from_json("{").ok()); }

}  // namespace
}  // namespace velmira::tok
