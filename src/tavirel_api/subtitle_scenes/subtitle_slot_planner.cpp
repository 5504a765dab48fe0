/*
 * Turns template configuration into slot placements for the scene plan: where a cue sits and which
 * role it plays, the normalised stack_group settings, the recipe's phrase slots and layout mode,
 * and the two line positions of a bottom-anchored pair. Values are read loosely through the plan's
 * readers, so absent or malformed members fall back to the defaults below. Only int_value can
 * throw, for infinite or out-of-range numbers.
 */
#include "tavirel_api/subtitle_scenes/subtitle_slot_planner.hpp"

#include <algorithm>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

namespace tavirel_api::subtitle_scenes {
namespace {

using values::member;
using values::object_or_empty;
using values::text_or;

// The fallback anchor, in canvas fractions, for a base position or slot that lacks x or y.
constexpr double DEFAULT_X = 0.5;
constexpr double DEFAULT_Y = 0.66;
constexpr std::string_view DEFAULT_ALIGN = "center";
// A slot's x is relative to this, so a slot x of 0.3 moves the cue 0.2 left of the base x.
constexpr double REFERENCE_SLOT_X = 0.5;
constexpr int SLOT_POSITION_DECIMALS = 6;
constexpr std::string_view DEFAULT_LAYOUT_SLOT = "left_right_pair";

double unit_clamped(double value) {
  // Written so that NaN passes through unchanged.
  return std::min(std::max(value, 0.0), 1.0);
}

// A stack slot position: each coordinate within 0..1, rounded to 6 decimals.
Json safe_slot_position(const Json& value) {
  Json position = Json::object();
  position["x"] = round_to(unit_clamped(float_value(member(value, "x"), DEFAULT_X)), SLOT_POSITION_DECIMALS);
  position["y"] = round_to(unit_clamped(float_value(member(value, "y"), DEFAULT_Y)), SLOT_POSITION_DECIMALS);
  position["align"] = text_or(member(value, "align"), DEFAULT_ALIGN);
  return position;
}

std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(json_text(item));
  return out;
}

}  // namespace

bool uses_stack_group(const Json& template_config) { return member(template_config, "stack_group").is_object(); }

Json template_position(const Json& template_config, std::int64_t cue_offset, const Json& base_position) {
  const Json& config = object_or_empty(template_config);
  const double base_x = float_value(member(base_position, "x"), DEFAULT_X);
  const double base_y = float_value(member(base_position, "y"), DEFAULT_Y);
  // Without a stack_group, the base position is returned as read, neither clamped nor rounded.
  if (!uses_stack_group(config)) {
    Json position = Json::object();
    position["x"] = base_x;
    position["y"] = base_y;
    position["align"] = std::string(DEFAULT_ALIGN);
    return position;
  }
  const Json& positions = member(config, "positions");
  const auto count = positions.is_array() ? static_cast<std::int64_t>(positions.size()) : 0;
  // Floor modulo cycles through the positions for negative offsets too: with 3 positions, offset 4
  // takes slot 1 and offset -1 takes slot 2. With no positions the slot is 0, which is not below
  // the count, so an empty slot applies with no x or y shift.
  const std::int64_t slot = values::floor_mod(cue_offset, std::max<std::int64_t>(count, 1));
  const Json& raw = slot < count ? object_or_empty(positions[static_cast<std::size_t>(slot)])
                                 : object_or_empty(Json());
  Json position = Json::object();
  // For example, base (0.5, 0.7) and slot {x: 0.3, y_offset: -0.1} give (0.3, 0.6) before the
  // clamp to 0..1 and the rounding to 6 decimals.
  position["x"] = base_x + (float_value(member(raw, "x"), DEFAULT_X) - REFERENCE_SLOT_X);
  position["y"] = base_y + float_value(member(raw, "y_offset"), 0.0);
  position["align"] = text_or(member(raw, "align"), DEFAULT_ALIGN);
  return safe_slot_position(position);
}

std::string slot_role(const Json& template_config, std::int64_t cue_offset) {
  const Json& roles = member(template_config, "slot_roles");
  if (roles.is_array() && !roles.empty()) {
    const auto count = static_cast<std::int64_t>(roles.size());
    return json_text(roles[static_cast<std::size_t>(values::floor_mod(cue_offset, count))]);
  }
  // The name carries the raw offset, including a negative one.
  if (uses_stack_group(template_config)) return "slot_" + std::to_string(cue_offset);
  return "subtitle";
}

Json stack_group_settings(const Json& template_config) {
  const Json& raw = object_or_empty(member(template_config, "stack_group"));
  Json pattern = Json::array();
  const Json& raw_pattern = member(raw, "size_pattern");
  if (raw_pattern.is_array()) {
    for (const Json& element : raw_pattern) {
      const std::int64_t size = int_value(element, 0);
      // Entries are truncated to integers, and anything outside 1..4 is dropped, including
      // unreadable values that read as 0.
      if (size >= 1 && size <= 4) pattern.push_back(size);
    }
  }
  Json spec = Json::object();
  // An infinite or out-of-range number here throws ScenePlanValueError; an unreadable one takes
  // the default.
  spec["start_slot"] = int_value(member(raw, "start_slot"), 1);
  spec["size"] = int_value(member(raw, "size"), 2);
  spec["cycle_size"] = int_value(member(raw, "cycle_size"), 4);
  spec["size_pattern"] = std::move(pattern);
  spec["layout_slot"] = text_or(member(raw, "layout_slot"), DEFAULT_LAYOUT_SLOT);
  return spec;
}

std::string stack_group_layout_slot(const Json& template_config) {
  // This builds the whole settings object to read one entry, so a bad number elsewhere in
  // stack_group still throws here.
  return text_or(member(stack_group_settings(template_config), "layout_slot"), DEFAULT_LAYOUT_SLOT);
}

Json plan_slots(const Json& phrases, const Json& recipe) {
  std::vector<std::string> families = text_list(member(recipe, "slot_families"));
  if (families.empty()) families.emplace_back("center");
  Json slots = Json::array();
  if (!phrases.is_array()) return slots;
  std::size_t i = 0;
  for (const Json& phrase : phrases) {
    Json slot = Json::object();
    slot["index"] = i;
    // Families repeat, so with [left, right] the phrases get left, right, left, and so on.
    slot["family"] = families[i % families.size()];
    slot["text"] = json_text(phrase);
    slots.push_back(std::move(slot));
    ++i;
  }
  return slots;
}

std::string recipe_layout_mode(const Json& recipe) {
  return text_or(member(member(recipe, "layout"), "mode"), "single_center");
}

Json bottom_anchored_pair_positions(const PairAnchorRequest& r) {
  // The bottom line may sit no lower than margin_v above the video's bottom edge.
  const double max_allowed_y = r.video_h - r.margin_v;
  const double y_base_bottom = std::min(r.y_anchor, max_allowed_y);
  // With video_h 1920, margin_v 100 and y_anchor 1850, the bottom y is 1820 and is_adjusted is
  // true. With h2_total 80 and line_gap 10, the top line sits at 1730.
  const double top_y = y_base_bottom - r.h2_total - r.line_gap;
  Json top_line = Json::object();
  top_line["x"] = r.margin_h;
  top_line["y"] = top_y;
  top_line["align"] = "left";
  top_line["vertical_anchor"] = "bottom";
  Json bottom_line = Json::object();
  // The lines stagger: the top one starts at the left margin and the bottom one ends at the right
  // margin.
  bottom_line["x"] = r.video_w - r.margin_h;
  bottom_line["y"] = y_base_bottom;
  bottom_line["align"] = "right";
  bottom_line["vertical_anchor"] = "bottom";
  Json record = Json::object();
  record["is_adjusted"] = r.y_anchor > max_allowed_y;
  record["top_line"] = std::move(top_line);
  record["bottom_line"] = std::move(bottom_line);
  return record;
}

}  // namespace tavirel_api::subtitle_scenes
