#include "shell/bar_grip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace velmira;

namespace {

// The page's bar: 4 px inside the view, corners of 16 px.
BarOutline page_bar() {
  BarOutline b;
  b.left = b.top = b.right = b.bottom = 4;
  b.radius = 16;
  return b;
}

std::string name(std::optional<GripEdge> e) { return e ? grip_cursor_name(*e) : "none"; }

}  // namespace

TEST(BarGrip, EdgesAndRoundedCornersOfTheBar) {
  const BarOutline bar = page_bar();
  // A 780 x 300 view: the bar runs from 4 to 776 across and 4 to 296 down.
  const struct {
    double x, y;
    const char* edge;
  } cases[] = {
      {400, 4, "n-resize"},       {400, 8, "n-resize"},        {400, 9, "none"},  // 5 px deep
      {400, 295, "s-resize"},     {400, 291, "s-resize"},      {400, 290, "none"},
      {4, 150, "w-resize"},       {8, 150, "w-resize"},        {9, 150, "none"},
      {775, 150, "e-resize"},     {771, 150, "e-resize"},      {770, 150, "none"},
      {400, 150, "none"},
      // The margin around the bar grips its nearest edge.
      {400, 0, "n-resize"},       {0, 150, "w-resize"},        {779, 150, "e-resize"},
      // On the rounded corner: along its arc, and outside it.
      {8, 8, "nw-resize"},        {5, 5, "nw-resize"},         {771, 8, "ne-resize"},
      {8, 291, "sw-resize"},      {771, 291, "se-resize"},
      // A corner's zone reaches as far along the edges as its radius.
      {19, 5, "nw-resize"},       {5, 19, "nw-resize"},        {20, 5, "n-resize"},
      {760, 5, "ne-resize"},      {759, 5, "n-resize"},
      // Inside the arc by the grip's depth or more: the page's.
      {12, 12, "none"},           {767, 287, "none"},
      // Off the view.
      {-1, 150, "none"},          {780, 150, "none"},          {400, 300, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(name(grip_edge_at(bar, 780, 300, c.x, c.y)), c.edge) << c.x << "," << c.y;
}

TEST(BarGrip, SquareCornersAndNoBarLeft) {
  // Before the page reports its bar, the view's own square edges grip.
  const BarOutline whole;
  EXPECT_EQ(name(grip_edge_at(whole, 560, 460, 0, 0)), "nw-resize");
  EXPECT_EQ(name(grip_edge_at(whole, 560, 460, 4, 4)), "nw-resize");
  EXPECT_EQ(name(grip_edge_at(whole, 560, 460, 5, 4)), "n-resize");
  EXPECT_EQ(name(grip_edge_at(whole, 560, 460, 559, 459)), "se-resize");
  EXPECT_EQ(name(grip_edge_at(whole, 560, 460, 5, 5)), "none");
  // Fractional positions are those of the pixel they fall in.
  EXPECT_EQ(name(grip_edge_at(whole, 560, 460, 300, 4.9)), "n-resize");
  EXPECT_EQ(name(grip_edge_at(whole, 560, 460, 300, 5.1)), "none");
  BarOutline gone = page_bar();
  gone.left = gone.right = 300;
  EXPECT_EQ(name(grip_edge_at(gone, 560, 460, 280, 4)), "none");
}

TEST(BarGrip, CursorNames) {
  const std::pair<GripEdge, const char*> names[] = {
      {GripEdge::NorthWest, "nw-resize"}, {GripEdge::North, "n-resize"}, {GripEdge::NorthEast, "ne-resize"},
      {GripEdge::West, "w-resize"},       {GripEdge::East, "e-resize"},  {GripEdge::SouthWest, "sw-resize"},
      {GripEdge::South, "s-resize"},      {GripEdge::SouthEast, "se-resize"},
  };
  for (const auto& [edge, text] : names) EXPECT_STREQ(grip_cursor_name(edge), text);
}
