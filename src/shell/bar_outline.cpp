/*
 * Parses the page's description of its bar (colour, insets, radius) and turns it into the window
 * shape. parse_bar_outline checks every value. bar_shape rounds the insets to whole pixels and
 * lists the rectangles that cover the rounded bar: one row per pixel in each corner band and one
 * block between them.
 */
#include "shell/bar_outline.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace velmira {
namespace {

using Json = nlohmann::json;

Result<std::vector<double>> numbers(const Json& j, const char* key, size_t count) {
  auto it = j.find(key);
  const std::string what = std::string("bar outline: `") + key + "` must be " + std::to_string(count) +
                           " finite numbers of 0 or more";
  // Any failure (a missing key, a non-array, a wrong count or a bad element) gives the same
  // message.
  if (it == j.end() || !it->is_array() || it->size() != count) return Error{what};
  std::vector<double> out;
  for (const Json& v : *it) {
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0) return Error{what};
    out.push_back(v.get<double>());
  }
  return out;
}

}  // namespace

Result<BarOutline> parse_bar_outline(const std::string& json) {
  const Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error{"bar outline: not a JSON object"};
  Result<std::vector<double>> color = numbers(j, "color", 3);
  if (!color) return Error{color.error()};
  for (double c : *color)
    if (c > 255) return Error{"bar outline: `color` values must be 0 to 255"};
  Result<std::vector<double>> inset = numbers(j, "inset", 4);
  if (!inset) return Error{inset.error()};
  auto radius = j.find("radius");
  if (radius == j.end() || !radius->is_number() || !std::isfinite(radius->get<double>()) || radius->get<double>() < 0)
    return Error{"bar outline: `radius` must be a finite number of 0 or more"};
  BarOutline bar;
  // Colour values are rounded, so 12.6 becomes 13.
  bar.red = static_cast<int>(std::lround((*color)[0]));
  bar.green = static_cast<int>(std::lround((*color)[1]));
  bar.blue = static_cast<int>(std::lround((*color)[2]));
  // Insets are in the order left, top, right, bottom.
  bar.left = (*inset)[0];
  bar.top = (*inset)[1];
  bar.right = (*inset)[2];
  bar.bottom = (*inset)[3];
  bar.radius = radius->get<double>();
  return bar;
}

std::vector<ShapeRect> bar_shape(const BarOutline& bar, int width, int height) {
  // Edges on whole pixels, as the page draws a bar whose edges are whole
  // CSS pixels at the view's scale.
  const int x0 = static_cast<int>(std::lround(bar.left));
  const int y0 = static_cast<int>(std::lround(bar.top));
  const int x1 = width - static_cast<int>(std::lround(bar.right));
  const int y1 = height - static_cast<int>(std::lround(bar.bottom));
  std::vector<ShapeRect> rows;
  if (x1 <= x0 || y1 <= y0) return rows;
  // The radius is clamped to half the bar's width and half its height.
  const double r = std::min({bar.radius, (x1 - x0) / 2.0, (y1 - y0) / 2.0});
  const int band = static_cast<int>(std::ceil(r));
  // How far row `j` of a corner band (0 = the outermost) starts inside the edge.
  auto inset_of = [r](int j) {
    const double dy = r - (j + 0.5);
    if (dy <= 0) return 0;
    const double dx = std::sqrt(std::max(0.0, r * r - dy * dy));
    // For r = 4, rows 0 to 3 start 2, 1, 0 and 0 pixels in. Row 0 has dy 3.5 and dx ≈ 1.94, and
    // ceil(4 − 1.94 − 0.5) = 2.
    return static_cast<int>(std::ceil(r - dx - 0.5));
  };
  auto add_row = [&](int y, int rows_high, int inset) {
    // A row whose insets leave no width is dropped.
    if (x1 - x0 - 2 * inset > 0) rows.push_back({x0 + inset, y, x1 - x0 - 2 * inset, rows_high});
  };
  // Top corner rows come first, then the middle block when there is height left, then the bottom
  // rows mirrored outward.
  for (int j = 0; j < band; ++j) add_row(y0 + j, 1, inset_of(j));
  if (y1 - y0 - 2 * band > 0) add_row(y0 + band, y1 - y0 - 2 * band, 0);
  for (int j = band - 1; j >= 0; --j) add_row(y1 - 1 - j, 1, inset_of(j));
  return rows;
}

}  // namespace velmira
