#pragma once
// The floating bar's outline as the page reports it, and the window shape
// that follows it: used where the web view composites in software and the
// page sits on an opaque backdrop (window_shape.hpp).
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace velmira {

struct BarOutline {
  // The bar's own colour, without its opacity.
  int red = 0, green = 0, blue = 0;
  // Its distance from the view's left, top, right and bottom edges, and its
  // corner radius, in view pixels.
  double left = 0, top = 0, right = 0, bottom = 0;
  double radius = 0;

  bool operator==(const BarOutline&) const = default;
};

// Reads the page's report, {"color":[r,g,b],"inset":[left,top,right,bottom],
// "radius":r}; an error text names the first field that is wrong.
Result<BarOutline> parse_bar_outline(const std::string& json);

struct ShapeRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ShapeRect&) const = default;
};

// The bar's rounded outline inside a view of `width` by `height` pixels as
// rectangles, one per pixel row in the corners: a pixel belongs to the
// shape when its centre lies inside the outline. Empty when nothing of the
// bar is left.
std::vector<ShapeRect> bar_shape(const BarOutline& bar, int width, int height);

}  // namespace velmira
