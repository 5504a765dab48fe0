/*
 * Picks the entrance animation of a cue's text layer in a fixed order. The framework effect's own
 * reveal comes first, then the template's per-slot reveal for stack-group templates, then a pop
 * reveal for "impact" or "pop" motions, then the template's default, and last a plain fade. Every
 * result is returned as a new Json value.
 */
#include "tavirel_api/subtitle_scenes/subtitle_reveal_planner.hpp"

#include <algorithm>
#include <string>

#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_slot_planner.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_span_planner.hpp"

namespace tavirel_api::subtitle_scenes {

using values::member;
using values::object_or_empty;
using values::text_or;

Json reveal_for_effect(const Json& effect, const Json& template_config, std::int64_t cue_offset) {
  const Json& config = object_or_empty(template_config);
  const std::string effect_id = text_or(member(effect, "effect_id"), "");
  if (!effect_id.empty()) {
    Json own = reveal_planner::framework_reveal_for_effect_id(effect_id, config);
    if (own.is_object()) return own;
  }
  const std::string motion = text_or(member(effect, "motion"), "");
  const Json& reveals = object_or_empty(member(config, "reveals"));
  if (uses_stack_group(config)) {
    const Json& positions = member(config, "positions");
    // The slot count is at least 1, and floor_mod keeps negative offsets in range: with 3
    // positions, an offset of -1 reads "slot_2".
    const auto slot_count = std::max<std::int64_t>(positions.is_array() ? static_cast<std::int64_t>(positions.size()) : 0, 1);
    const Json& slot = member(reveals, "slot_" + std::to_string(values::floor_mod(cue_offset, slot_count)));
    if (slot.is_object()) return slot;
  }
  if (motion == "impact" || motion == "pop") {
    const Json& motion_pop = member(reveals, "motion_pop");
    if (motion_pop.is_object()) return motion_pop;
    // Built once and copied into the return value on each call.
    static const Json char_stagger = Json{{"type", "char_stagger"}, {"delay_ms", 70}, {"duration_ms", 140}};
    return char_stagger;
  }
  const Json& fallback = member(reveals, "default");
  if (fallback.is_object()) return fallback;
  static const Json fade = Json{{"type", "fade"}, {"duration_ms", 180}};
  return fade;
}

namespace reveal_planner {

Json framework_reveal_for_effect_id(std::string_view effect_id, const Json& template_config) {
  // The line hold bridge reads the template's own block; a missing or empty `reveal` there gives a
  // short slide up.
  if (effect_id == "line_hold_bridge") {
    const Json& block = object_or_empty(member(template_config, "framework_line_hold"));
    const Json& reveal = object_or_empty(member(block, "reveal"));
    if (!reveal.empty()) return reveal;
    return Json{{"type", "slide_up"}, {"from_y_px", 18}, {"duration_ms", 170}};
  }
  const Json& profile = effect_render_profile(effect_id);
  const Json& reveal = member(profile, "reveal");
  if (reveal.is_object() && !reveal.empty()) return reveal;
  // Null tells reveal_for_effect to go on to the template's reveals table.
  return nullptr;
}

}  // namespace reveal_planner

}  // namespace tavirel_api::subtitle_scenes
