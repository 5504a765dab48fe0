#pragma once
// Per-slot questions a canvas subtitle template answers: does it stack cues, where a cue's text
// sits and which role its layer carries, and where the two lines of a bottom-anchored pair go.
// Every operation reads its arguments only; a template or recipe that is not an object counts as
// an empty one.
#include <cstdint>
#include <string>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_scenes {

// One slot record {index, family, text} per phrase; families cycle over the recipe's
// `slot_families` ("center" when it has none).
Json plan_slots(const Json& phrases, const Json& recipe = nullptr);
// The recipe's `layout` -> `mode` as text, "single_center" when unset.
std::string recipe_layout_mode(const Json& recipe);

// Where a cue's text sits: {x, y, align}. Without a stack group the base position itself
// (unclamped, align "center"); with one the slot entry of `positions` chosen by the offset (floor
// modulo), shifted by the base position, clamped to 0..1 and rounded to 6 decimals.
Json template_position(const Json& template_config, std::int64_t cue_offset, const Json& base_position);
// The role of a cue's layer: the `slot_roles` entry of the offset (floor modulo) when the
// template has roles, else "slot_<offset>" for a stacking template, else "subtitle".
std::string slot_role(const Json& template_config, std::int64_t cue_offset);

// {start_slot, size, cycle_size, size_pattern, layout_slot}: the template's stack group read with
// the defaults 1, 2, 4, [], "left_right_pair". Sizes are not range-checked; only pattern
// elements 1..4 are kept.
Json stack_group_settings(const Json& template_config);
std::string stack_group_layout_slot(const Json& template_config);
// True exactly when the template's `stack_group` is an object (an empty one counts).
bool uses_stack_group(const Json& template_config);

// Canvas pixels. `y_anchor` is the requested bottom edge of the lower line; `h1_total` is taken
// for symmetry and not used.
struct PairAnchorRequest {
  double video_w = 0.0;
  double video_h = 0.0;
  double y_anchor = 0.0;
  double margin_v = 0.0;
  double margin_h = 0.0;
  double h1_total = 0.0;
  double h2_total = 0.0;
  double line_gap = 30.0;
};
// {is_adjusted, top_line, bottom_line}: the lower line right-aligned at the right margin with its
// bottom edge on the anchor (pulled up to video_h - margin_v), the upper line left-aligned at the
// left margin, line_gap above the lower line's top. The y values are bottom edges.
Json bottom_anchored_pair_positions(const PairAnchorRequest& request);

}  // namespace tavirel_api::subtitle_scenes
