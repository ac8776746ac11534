/*
 * Classifies a press point against the bar's rounded rectangle. It rounds the insets to whole
 * pixels as bar_shape does, measures the pixel centre's distance from each edge, and picks at most
 * one side per axis. A pixel near both a vertical and a horizontal side is a corner only when it
 * lies within GRIP_DEPTH of the rounded outline.
 */
#include "shell/bar_grip.hpp"

#include <algorithm>
#include <cmath>

namespace velmira {

std::optional<GripEdge> grip_edge_at(const BarOutline& bar, int width, int height, double x, double y) {
  if (!(x >= 0 && y >= 0 && x < width && y < height)) return std::nullopt;
  // The bar's edges on whole pixels, as its shape has them (bar_shape).
  const double x0 = std::lround(bar.left), y0 = std::lround(bar.top);
  const double x1 = width - std::lround(bar.right), y1 = height - std::lround(bar.bottom);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const double r = std::min({bar.radius, (x1 - x0) / 2, (y1 - y0) / 2});
  const double zone = std::max(r, GRIP_DEPTH);
  // Distances of the pixel's centre from the four edges, negative outside.
  const double cx = std::floor(x) + 0.5, cy = std::floor(y) + 0.5;
  const double left = cx - x0, right = x1 - cx, top = cy - y0, bottom = y1 - cy;
  // Ties go to west and north, so a bar narrower than two zones still gets just one side per axis.
  const bool west = left < zone && left <= right, east = !west && right < zone;
  const bool north = top < zone && top <= bottom, south = !north && bottom < zone;
  if ((west || east) && (north || south)) {
    // How deep inside the rounded outline the pixel lies.
    const double across = west ? left : right, down = north ? top : bottom;
    // With width 400, height 60, no insets and radius 20, pixel (2,2) has depth 20 − hypot(17.5,
    // 17.5) ≈ −4.75 and grips NorthWest, while pixel (10,10) has about 6.57 and grips nothing.
    const double depth = across < r && down < r ? r - std::hypot(r - across, r - down) : std::min(across, down);
    if (depth >= GRIP_DEPTH) return std::nullopt;
    if (north) return west ? GripEdge::NorthWest : GripEdge::NorthEast;
    return west ? GripEdge::SouthWest : GripEdge::SouthEast;
  }
  if (west && left < GRIP_DEPTH) return GripEdge::West;
  if (east && right < GRIP_DEPTH) return GripEdge::East;
  if (north && top < GRIP_DEPTH) return GripEdge::North;
  if (south && bottom < GRIP_DEPTH) return GripEdge::South;
  return std::nullopt;
}

const char* grip_cursor_name(GripEdge edge) {
  switch (edge) {
    case GripEdge::NorthWest: return "nw-resize";
    case GripEdge::North: return "n-resize";
    case GripEdge::NorthEast: return "ne-resize";
    case GripEdge::West: return "w-resize";
    case GripEdge::East: return "e-resize";
    case GripEdge::SouthWest: return "sw-resize";
    case GripEdge::South: return "s-resize";
    case GripEdge::SouthEast: return "se-resize";
  }
  return "default";
}

}  // namespace velmira
