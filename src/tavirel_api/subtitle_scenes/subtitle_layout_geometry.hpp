#pragma once
// Text measured without fonts, canvas rectangles and the loose-value readers that every layer
// builder of the scene plan shares. Widths come from a weighted character count times the font
// size, heights from the font size alone; coordinates are canvas pixels, origin top left.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_scenes {

// (left, top, right, bottom) in canvas pixels, y growing downwards.
struct Box {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
  bool operator==(const Box&) const = default;
};

// Fractions of the canvas: left and right of the width, top and bottom of the height.
struct SafeAreaFractions {
  double left;
  double right;
  double top;
  double bottom;
};
inline constexpr SafeAreaFractions DEFAULT_SAFE_AREA{0.06, 0.94, 0.08, 0.92};
// The same area as an object {left, right, top, bottom}.
Json default_safe_area_object();

// Width units: 0.28 per white-space character, 0.58 per other character below U+0080, 1.0 per
// any other character.
double weighted_text_units(std::string_view text);

// Width in pixels of a layer's text at `size_px`, span font scales included.
double estimate_text_width(const Json& layer, double size_px);
// One-line box of a layer's text; none when the layer has no text.
std::optional<Box> estimate_text_layer_box(const Json& layer, double width, double height);
// The safe area in pixels. `safe_area` not an object means DEFAULT_SAFE_AREA; `bottom` can raise
// the bottom edge up to the top edge but never lower it.
Box safe_bounds(double width, double height, const Json& safe_area = nullptr,
                std::optional<double> bottom = std::nullopt);
bool box_inside(const Box& box, const Box& bounds, double tolerance_px);
// True when the shared area is at least `min_overlap_ratio` of the smaller box's area.
bool boxes_overlap(const Box& left_box, const Box& right_box, double min_overlap_ratio);

// Small readers the layer builders share beside the scene planner's value readers. The number
// ones throw ScenePlanValueError where Python's int() or round() would fail (infinities, NaN);
// `required` throws std::out_of_range naming the missing key.
namespace layer_values {
// Half to even.
std::int64_t rounded(double value);
// Truncated toward zero.
std::int64_t integer_part(double value);
// The tolerant number reading, where NaN and infinities do not convert and give the default; for
// values that become integers or positions.
double finite_value(const Json& value, double default_value);
// `object[key]`; throws when `object` is not an object or lacks the key.
const Json& required(const Json& object, std::string_view key);
// True when `object` is an object holding `key` (whatever its value).
bool has_key(const Json& object, std::string_view key);
// `object[key]` is present and set (not null, false, zero, empty text, array or object).
bool is_set(const Json& object, std::string_view key);
// An empty object with room for `members` members. An object that grows past its room copies
// every member it holds (its keys are constant), so builders of large objects reserve first.
Json object_with_room(std::size_t members);
// Room for `members` members in an object (nothing for any other value).
void make_room(Json& object, std::size_t members);
// An object of the members in the order given (distinct keys), as Json{{key, value}, ...} makes
// it but without the nested arrays a braced list builds and copies on the way.
Json object_of(std::initializer_list<std::pair<std::string_view, Json>> members);
}  // namespace layer_values

}  // namespace tavirel_api::subtitle_scenes
