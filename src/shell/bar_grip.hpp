#pragma once
// Where a press resizes the frameless window: within a few pixels of the
// floating bar's edges, diagonally on its rounded corners. Where the window
// is shaped to the bar its outer pixels take no presses, so the grip lies
// on the bar itself; the view's margin around the bar, where there is one,
// grips too.
#include <optional>

#include "shell/bar_outline.hpp"

namespace velmira {

// In the order of GdkWindowEdge.
enum class GripEdge { NorthWest, North, NorthEast, West, East, SouthWest, South, SouthEast };

// How far into the bar its edges grip, in view pixels.
inline constexpr double GRIP_DEPTH = 5;

// The edge that a press on the pixel at (x, y) of a view of `width` by
// `height` pixels holding `bar` grips; nothing inside the bar, off the view,
// or when nothing of the bar is left. A corner's zone reaches as far along
// both edges as its radius (or the grip's depth, where that is larger).
std::optional<GripEdge> grip_edge_at(const BarOutline& bar, int width, int height, double x, double y);

// The standard pointer name for resizing from `edge` ("nw-resize", ...).
const char* grip_cursor_name(GripEdge edge);

}  // namespace velmira
