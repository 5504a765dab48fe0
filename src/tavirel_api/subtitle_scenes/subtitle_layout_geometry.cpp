/*
 * Estimates the size of a text layer without fonts and places it as a pixel box on the canvas.
 * Per-code-point weights and span font scales give the width, and the font size and stroke give
 * the height. weighted_text_units and span_units feed estimate_text_width, which feeds
 * estimate_text_layer_box; the layout pass compares those boxes with safe_bounds through
 * box_inside and boxes_overlap. The layer_values readers at the end are number and object helpers
 * shared by the layer builders.
 */
#include "tavirel_api/subtitle_scenes/subtitle_layout_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

namespace tavirel_api::subtitle_scenes {

namespace {

using values::member;
using values::object_or_empty;

// Weights one code point: white space 0.28, other code points below 128 0.58, everything else 1.0,
// so "a b" weighs 0.58 + 0.28 + 0.58 = 1.44 units.
double code_point_units(char32_t cp) {
  if (text::is_space(cp)) return 0.28;
  return cp < 128 ? 0.58 : 1.0;
}

// Units of the code points [start, end) of UTF-8 text, both ends clamped into the text.
double span_units(std::string_view text, std::int64_t start, std::int64_t end) {
  // A negative start counts from the first code point; an end at or before the start, including a
  // negative end, gives zero units.
  const std::int64_t from = std::max<std::int64_t>(0, start);
  if (from >= end) return 0.0;
  double total = 0.0;
  std::int64_t index = 0;
  // `index` counts code points while `at` walks bytes, so an `end` beyond the text simply sums up
  // to the text's last code point.
  for (std::size_t at = 0; at < text.size() && index < end; ++index) {
    const text::CodePointStep step = text::next_code_point(text, at);
    if (index >= from) total += code_point_units(step.code_point);
    at += step.length;
  }
  return total;
}

// With usable spans the width is the sum of each span's units times the size and its font scale;
// text outside every span adds nothing and overlapping spans count twice. At size 10, "hello" with
// [0,2] at scale 2 and [2,5] at scale 1 gives 23.2 + 17.4 = 40.6 px.
double estimate_text_width(const Json& layer, std::string_view text, double size_px) {
  const Json& spans = member(layer, "spans");
  if (!spans.is_array() || spans.empty()) return weighted_text_units(text) * size_px;
  double total = 0.0;
  for (const Json& span : spans) {
    if (!span.is_object()) continue;
    const Json& range = member(span, "range");
    if (!range.is_array() || range.size() != 2) continue;
    const auto start = json_to_int(range[0]);
    const auto end = json_to_int(range[1]);
    if (!start || !end) continue;
    // A missing style or font_scale means 1.0; the 0.1 floor keeps a tiny or negative scale from
    // erasing or subtracting width.
    const double font_scale = std::max(0.1, float_value(member(object_or_empty(member(span, "style")), "font_scale"), 1.0));
    total += span_units(text, *start, *end) * size_px * font_scale;
  }
  // Zero when every span was skipped or covered no code points; then the unscaled whole-text width
  // is used instead.
  if (total != 0.0) return total;
  return weighted_text_units(text) * size_px;
}

// The value's text form (empty when unset), read in place when it is a string.
std::string_view text_of(const Json& value, std::string& storage) {
  // A string is read in place without a copy; other values are converted into `storage`, which
  // must outlive the returned view.
  if (value.is_string()) return value.get_ref<const std::string&>();
  storage = values::text_or(value, "");
  return storage;
}

// The first set one of two values is text equal to `wanted`: text_or(first, text_or(second, ""))
// compared with a word.
bool first_set_is(const Json& first, const Json& second, std::string_view wanted) {
  // json_truthy picks the value, so an empty string or null in `first` lets `second` decide.
  return values::text_is(json_truthy(first) ? first : second, wanted);
}

}  // namespace

Json default_safe_area_object() {
  return Json{{"left", DEFAULT_SAFE_AREA.left},
              {"right", DEFAULT_SAFE_AREA.right},
              {"top", DEFAULT_SAFE_AREA.top},
              {"bottom", DEFAULT_SAFE_AREA.bottom}};
}

double weighted_text_units(std::string_view text) {
  return span_units(text, 0, std::numeric_limits<std::int64_t>::max());
}

double estimate_text_width(const Json& layer, double size_px) {
  std::string storage;
  return estimate_text_width(layer, text_of(member(layer, "text"), storage), size_px);
}

// One line high: width is the text width plus a stroke on each side, height 1.22 times the size
// plus the same strokes. On a 1080 px wide canvas, "Hi" at 48 px with a 4 px stroke is 63.68 px
// wide and 66.56 px tall; centred at x 0.5 it spans 508.16 to 571.84.
std::optional<Box> estimate_text_layer_box(const Json& layer, double width, double height) {
  const Json& position = object_or_empty(member(layer, "position"));
  const Json& style = object_or_empty(member(layer, "style"));
  std::string storage;
  const std::string_view text = text_of(member(layer, "text"), storage);
  // Missing or non-text `text` reads as empty and yields no box, so callers skip such layers.
  if (text.empty()) return std::nullopt;
  const double size_px = std::max(1.0, float_value(member(style, "size_px"), 48.0));
  const double stroke_width = std::max(0.0, float_value(member(style, "stroke_width_px"), 0.0));
  const double x = float_value(member(position, "x"), 0.5) * width;
  const double y = float_value(member(position, "y"), 0.66) * height;
  const Json& align = member(position, "align");
  const Json& layer_align = member(layer, "align");
  const bool bottom_anchored =
      first_set_is(member(position, "vertical_anchor"), member(layer, "vertical_anchor"), "bottom");
  const double text_width = estimate_text_width(layer, text, size_px) + stroke_width * 2.0;
  const double text_height = size_px * 1.22 + stroke_width * 2.0;

  Box box;
  // The position's align wins over the layer's; "left" makes x the left edge, "right" the right
  // edge, and any other value centres the box on x.
  if (first_set_is(align, layer_align, "left")) {
    box.left = x;
    box.right = x + text_width;
  } else if (first_set_is(align, layer_align, "right")) {
    box.left = x - text_width;
    box.right = x;
  } else {
    box.left = x - text_width / 2.0;
    box.right = x + text_width / 2.0;
  }
  // A bottom anchor makes y the bottom edge; otherwise y is the vertical centre.
  if (bottom_anchored) {
    box.top = y - text_height;
    box.bottom = y;
  } else {
    box.top = y - text_height / 2.0;
    box.bottom = y + text_height / 2.0;
  }
  return box;
}

Box safe_bounds(double width, double height, const Json& safe_area, std::optional<double> bottom) {
  // Built on the first call and reused; an area object that lacks a key takes that key from
  // DEFAULT_SAFE_AREA.
  static const Json default_area = default_safe_area_object();
  const Json& area = safe_area.is_object() ? safe_area : default_area;
  const double left = float_value(member(area, "left"), DEFAULT_SAFE_AREA.left);
  const double right = float_value(member(area, "right"), DEFAULT_SAFE_AREA.right);
  const double top = float_value(member(area, "top"), DEFAULT_SAFE_AREA.top);
  const double default_bottom = float_value(member(area, "bottom"), DEFAULT_SAFE_AREA.bottom);
  // `bottom` is clamped between the area's top and bottom, so it only raises the edge: with 0.08
  // and 0.92, 0.5 stays, 0.95 becomes 0.92 and 0.02 becomes 0.08.
  const double bottom_limit = std::min(std::max(bottom.value_or(default_bottom), top), default_bottom);
  return Box{left * width, top * height, right * width, bottom_limit * height};
}

// The tolerance widens the bounds on every side by that many pixels.
bool box_inside(const Box& box, const Box& bounds, double tolerance_px) {
  return box.left >= bounds.left - tolerance_px && box.top >= bounds.top - tolerance_px &&
         box.right <= bounds.right + tolerance_px && box.bottom <= bounds.bottom + tolerance_px;
}

bool boxes_overlap(const Box& left_box, const Box& right_box, double min_overlap_ratio) {
  const double left = std::max(left_box.left, right_box.left);
  const double top = std::max(left_box.top, right_box.top);
  const double right = std::min(left_box.right, right_box.right);
  const double bottom = std::min(left_box.bottom, right_box.bottom);
  // Boxes that only touch along an edge do not overlap.
  if (right <= left || bottom <= top) return false;
  const double overlap_area = (right - left) * (bottom - top);
  // Areas are floored at 1 px² so a zero-size box never divides by zero. A 100×50 and a 200×100
  // box sharing 50×50 give 2500 / 5000 = 0.5.
  const double left_area = std::max((left_box.right - left_box.left) * (left_box.bottom - left_box.top), 1.0);
  const double right_area = std::max((right_box.right - right_box.left) * (right_box.bottom - right_box.top), 1.0);
  return overlap_area / std::min(left_area, right_area) >= min_overlap_ratio;
}

namespace layer_values {

std::int64_t rounded(double value) {
  // NaN and infinities throw here, before round_to_int sees them.
  if (!std::isfinite(value)) throw ScenePlanValueError("cannot round " + format_float(value) + " to an integer");
  return round_to_int(value);
}

std::int64_t integer_part(double value) {
  if (!std::isfinite(value)) throw ScenePlanValueError("cannot convert " + format_float(value) + " to an integer");
  const double truncated = std::trunc(value);
  // Truncated values at or above 2^63 or below -2^63 do not fit an int64 and throw; -2^63 itself
  // converts.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) {
    throw ScenePlanValueError("integer out of range: " + format_float(value));
  }
  return static_cast<std::int64_t>(truncated);
}

double finite_value(const Json& value, double default_value) {
  // A non-numeric value gets the default from float_value, and a NaN or infinite number is
  // replaced by the default here.
  const double number = float_value(value, default_value);
  return std::isfinite(number) ? number : default_value;
}

const Json& required(const Json& object, std::string_view key) {
  if (object.is_object()) {
    const auto found = object.find(key);
    if (found != object.end()) return *found;
  }
  throw std::out_of_range("missing key '" + std::string(key) + "'");
}

bool has_key(const Json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

bool is_set(const Json& object, std::string_view key) { return json_truthy(member(object, key)); }

Json object_with_room(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

void make_room(Json& object, std::size_t members) {
  if (object.is_object()) object.get_ref<Json::object_t&>().reserve(members);
}

Json object_of(std::initializer_list<std::pair<std::string_view, Json>> members) {
  Json object = object_with_room(members.size());
  for (const auto& [key, value] : members) object[std::string(key)] = value;
  return object;
}

}  // namespace layer_values

}  // namespace tavirel_api::subtitle_scenes
