#include "shell/bar_outline.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace velmira;

namespace {

BarOutline bar(double inset, double radius) {
  BarOutline b;
  b.left = b.top = b.right = b.bottom = inset;
  b.radius = radius;
  return b;
}

// The pixels of the shape, as (x, y) pairs.
std::set<std::pair<int, int>> pixels(const std::vector<ShapeRect>& rows) {
  std::set<std::pair<int, int>> out;
  for (const ShapeRect& r : rows)
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) out.insert({x, y});
  return out;
}

}  // namespace

TEST(BarOutline, ReadsTheReport) {
  Result<BarOutline> b = parse_bar_outline(R"({"color":[245,247,250],"inset":[4,4,4.4,3.6],"radius":16})");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((std::tuple{b->red, b->green, b->blue}), (std::tuple{245, 247, 250}));
  EXPECT_EQ((std::tuple{b->left, b->top, b->right, b->bottom, b->radius}), (std::tuple{4.0, 4.0, 4.4, 3.6, 16.0}));
}

TEST(BarOutline, RefusesABadReport) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "not a JSON object"},
      {"[1,2,3]", "not a JSON object"},
      {R"({"inset":[4,4,4,4],"radius":16})", "`color`"},
      {R"({"color":[1,2],"inset":[4,4,4,4],"radius":16})", "`color`"},
      {R"({"color":[1,2,256],"inset":[4,4,4,4],"radius":16})", "`color` values must be 0 to 255"},
      {R"({"color":[1,2,"3"],"inset":[4,4,4,4],"radius":16})", "`color`"},
      {R"({"color":[1,2,3],"inset":[4,4,4],"radius":16})", "`inset`"},
      {R"({"color":[1,2,3],"inset":[4,-1,4,4],"radius":16})", "`inset`"},
      {R"({"color":[1,2,3],"inset":[4,4,4,4]})", "`radius`"},
      {R"({"color":[1,2,3],"inset":[4,4,4,4],"radius":-2})", "`radius`"},
  };
  for (const auto& [json, text] : cases) {
    Result<BarOutline> b = parse_bar_outline(json);
    ASSERT_FALSE(b) << json;
    EXPECT_NE(b.error().find(text), std::string::npos) << json << " -> " << b.error();
  }
}

TEST(BarShape, FollowsTheRoundedCorners) {
  // A 100 x 60 view, the bar 4 px inside it with 16 px corners.
  const auto shape = pixels(bar_shape(bar(4, 16), 100, 60));
  // Nothing outside the bar's box.
  for (const auto& [x, y] : shape) {
    ASSERT_GE(x, 4);
    ASSERT_LT(x, 96);
    ASSERT_GE(y, 4);
    ASSERT_LT(y, 56);
  }
  // The straight edges belong to it, the corners' outer pixels do not.
  EXPECT_TRUE(shape.count({50, 4}) && shape.count({4, 30}) && shape.count({95, 30}) && shape.count({50, 55}));
  for (const auto& corner : {std::pair{4, 4}, {95, 4}, {4, 55}, {95, 55}, {6, 6}, {93, 53}})
    EXPECT_FALSE(shape.count(corner)) << corner.first << "," << corner.second;
  // A pixel belongs exactly when its centre lies inside the circle of its corner.
  for (int y = 4; y < 20; ++y)
    for (int x = 4; x < 20; ++x) {
      const double dx = 20 - (x + 0.5), dy = 20 - (y + 0.5);
      EXPECT_EQ(shape.count({x, y}) == 1, dx * dx + dy * dy <= 16.0 * 16.0) << x << "," << y;
    }
  // The four corners mirror one another.
  for (const auto& [x, y] : shape) ASSERT_TRUE(shape.count({99 - x, y}) && shape.count({x, 59 - y})) << x << "," << y;
}

TEST(BarShape, SquareSmallAndMissingBars) {
  // No radius: one rectangle.
  EXPECT_EQ(bar_shape(bar(4, 0), 100, 60), (std::vector<ShapeRect>{{4, 4, 92, 52}}));
  // A radius larger than the bar is at most half its height: a pill.
  const auto pill = pixels(bar_shape(bar(0, 500), 100, 20));
  EXPECT_TRUE(pill.count({50, 0}) && pill.count({50, 19}) && pill.count({0, 10}));
  EXPECT_FALSE(pill.count({0, 0}));
  // Insets that leave nothing, and an empty view.
  EXPECT_TRUE(bar_shape(bar(60, 16), 100, 100).empty());
  EXPECT_TRUE(bar_shape(bar(4, 16), 0, 0).empty());
}
