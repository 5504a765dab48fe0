#pragma once
// The scene plan: the version-2 "html_canvas" document that the desktop shell's canvas renderer
// draws over a final video. Timed cues are grouped into scenes (one cue alone, or a stack of
// consecutive cues), the layer builders of subtitle_scene_layers fill each scene, and the passes
// here lay recipe slots, lifecycles and bottom-anchored layouts onto the layers.
//
// Everything is a pure function over Json values: no state, no I/O, nothing caught. A strict
// conversion that fails (canvas size, duration, a template number that must be one) throws
// ScenePlanValueError and no plan is returned.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_layers.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_lifecycle.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_slot_planner.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitle_scenes {

// A value the planner had to convert and could not (or that overflows an integer).
class ScenePlanValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---------------------------------------------------------------------------------------------
// Constants and template configuration
// ---------------------------------------------------------------------------------------------

// Safe area in canvas fractions: left/right of the width, top/bottom of the height.
struct SafeArea {
  double left;
  double right;
  double top;
  double bottom;
};
inline constexpr SafeArea SAFE_AREA{0.06, 0.94, 0.08, 0.92};
// A new {"left", "right", "top", "bottom"} object of SAFE_AREA; the caller owns it.
Json safe_area_json();

// Characters a second line should not begin with (punctuation, closing quotes, particles).
inline constexpr std::u32string_view UNFRIENDLY_SPLIT_STARTS = U"’，、吗了过呢着。呀！”的？啊吧：；";

// Integer cue index -> effect plan cue entry. A cue without an entry has no effect (null).
using EffectMap = std::map<std::int64_t, Json>;
// The entry of `index`, or null.
Json effect_for_index(const EffectMap& effects, std::int64_t index);
// The same without a copy.
const Json& effect_ref(const EffectMap& effects, std::int64_t index);

// The registered template of the id (a deep copy; "canvas_plain" when not registered) with the
// entries of `template_override` laid over it at the top level.
Json template_config_for_plan(std::string_view template_id, const Json& template_override);
// The contract of the id, its "template_recipe" replaced by the configuration's recipe when that
// is a non-empty object.
Json template_contract_for_config(std::string_view template_id, const Json& template_config);
// {"cue_roles", "layout_policy", "order_policy", "emphasis_policy", "overflow_policy"}: shallow
// copies of the configuration's objects, empty objects for anything else.
Json template_policy_bundle(const Json& template_config);

// ---------------------------------------------------------------------------------------------
// Value readers (loosely typed configuration)
// ---------------------------------------------------------------------------------------------

// The value as a float: floats as they are (NaN and infinities included), integers and booleans
// converted, text parsed like a decimal literal (surrounding white space, sign, single
// underscores between digits, digits of any script, inf/infinity/nan); `default_value` as
// passed for anything else.
double float_value(const Json& value, double default_value);
// The same, returning the default exactly as given (an integer default stays an integer).
Json float_value(const Json& value, const Json& default_value);
// The value as an integer: integers as they are, booleans 1/0, floats truncated toward zero, text
// holding a whole decimal number; `default_value` for anything else. An infinite float, or one
// (or a text) beyond the 64-bit range, throws ScenePlanValueError.
std::int64_t int_value(const Json& value, std::int64_t default_value);
// float_value limited to 0.0..1.0 (the default clamped too; NaN passes through).
double clamp_float(const Json& value, double default_value);

// Strict forms: the same reading, but a value that cannot be read throws ScenePlanValueError
// naming `what`.
double strict_float(const Json& value, std::string_view what);
std::int64_t strict_int(const Json& value, std::string_view what);

// Small readers the planner's units share.
namespace values {
// The member `key` of `object`; null when absent or when `object` is not an object.
const Json& member(const Json& object, std::string_view key);
// The value when it is an object, else an empty object.
const Json& object_or_empty(const Json& value);
// The value's text form when it is set (not null, false, zero or empty), else `fallback`.
std::string text_or(const Json& value, std::string_view fallback);
// The value is text equal to `wanted`, read in place. Only text can equal a word, so for a word
// this is text_or(value, "") == wanted.
bool text_is(const Json& value, std::string_view wanted);
// Floor modulo: the result has the sign of the divisor (which must not be 0).
std::int64_t floor_mod(std::int64_t value, std::int64_t divisor);
std::int64_t floor_div(std::int64_t value, std::int64_t divisor);
}  // namespace values

// base_x + (float_value(value, default_x) - 0.5); base_x is converted strictly.
double anchor_relative_x(const Json& value, const Json& base_x, double default_x);
// base_y + (float_value(value, template_anchor_y) - template_anchor_y); base_y is converted strictly.
double anchor_relative_y(const Json& value, const Json& base_y, double template_anchor_y);
// The template's `position_base_y` as a number, 0.66 when unreadable. `fallback_y` never enters
// the result. Throws when the configuration is not an object.
double template_anchor_y(const Json& template_config, double fallback_y);

// ---------------------------------------------------------------------------------------------
// Scene building
// ---------------------------------------------------------------------------------------------

// What every scene builder receives unchanged from the plan builder.
struct SceneInputs {
  const Json& style;            // base subtitle style
  const Json& base_position;    // {"x", "y"} in canvas fractions
  const Json& template_config;  // template configuration
  const Json& template_policy;  // carried by every cue scene
  std::int64_t canvas_width;
  std::int64_t canvas_height;
  // The template's stack_group_settings read once for the plan; each scene reads its own when null.
  const Json* stack_group = nullptr;
  // What the plan's lines share, read once for the plan; each line reads its own when null.
  LineReadings* line_readings = nullptr;
};

// Scene grouping: the cue scenes in cue order, after the overlap policy.
Json scenes_for_cues(const std::vector<SubtitleCue>& cues, const EffectMap& effect_by_index,
                     const SceneInputs& inputs);
// True when the recipe's `grouping` -> `mode` is "source_cue".
bool uses_recipe_source_grouping(const Json& template_config);
// Runs of one source cue shown two at a time (no overlap policy applied here).
Json recipe_grouped_scenes_for_cues(const std::vector<SubtitleCue>& cues, const EffectMap& effect_by_index,
                                    const SceneInputs& inputs);
// Maximal runs of consecutive cues with equal grouping keys (source_cue_index, else index).
std::vector<std::vector<SubtitleCue>> source_cue_groups(const std::vector<SubtitleCue>& cues);

// Single-cue scenes. `cues` is the whole render cue list; the neighbours are read at the cue's place
// in it (`cue_place`, the offset when not given), while the offset picks slot, role and variant.
Json scene_for_cue(const SubtitleCue& cue, std::int64_t cue_offset, const std::vector<SubtitleCue>& cues,
                   const Json& effect, const SceneInputs& inputs, std::optional<std::int64_t> cue_place = std::nullopt);
Json single_scene_lifecycle(const SubtitleCue& cue, double hold_until_seconds);
void apply_single_scene_lifecycle(Json& layers, const Json& scene_lifecycle);

// Recipe slots. Planners return an empty list for a template without a recipe.
Json recipe_slots_for_text(const Json& text, const Json& template_config, std::int64_t scene_index = 0);
Json recipe_slots_for_cue(const SubtitleCue& cue, const Json& template_config, std::int64_t scene_index = 0);
Json recipe_slots_for_stack(const std::vector<SubtitleCue>& scene_cues, const Json& template_config,
                            std::int64_t scene_index = 0);
void apply_recipe_slot_intents(Json& layers, const Json& recipe_slots, const Json& base_position);
void apply_recipe_slot_reveals(Json& layers, const Json& recipe_slots);
// Both of the above in one pass, each text layer's reveal written once.
void apply_recipe_slots(Json& layers, const Json& recipe_slots, const Json& base_position);
Json recipe_layer_position(const Json& raw_position, const Json& base_position);
Json merged_recipe_layer_style(const Json& base_style, const Json& slot_style);

// Stack scenes. `scene_cues` must hold at least one cue (std::invalid_argument otherwise).
Json stack_scene_for_cues(const std::vector<SubtitleCue>& scene_cues, std::int64_t cue_offset,
                          const EffectMap& effect_by_index, const SceneInputs& inputs);
std::vector<std::int64_t> stack_group_size_pattern(const Json& stack_group);
// Appends "_" + suffix to every set layer id and carries target_layer_id / target_text_layer_id along.
void suffix_layer_ids(Json& layers, std::string_view suffix);

// Stack lifecycle and composite behaviour.
Json stack_scene_lifecycle(const std::vector<SubtitleCue>& scene_cues, double end_seconds);
// Null for fewer than two cues.
Json stack_composite_behavior(const std::vector<SubtitleCue>& scene_cues, const Json& layers);
void apply_stack_lifecycle(Json& layers, const Json& scene_lifecycle);

// Phrase timelines. For a recipe with an enabled phrase timeline every cue becomes timed phrase
// cues numbered from 1 (with source_cue_index) and the effects follow their highlight terms;
// otherwise the inputs come back unchanged.
std::pair<std::vector<SubtitleCue>, EffectMap> template_render_cues_and_effects(
    const std::vector<SubtitleCue>& cues, const EffectMap& effect_by_index, const Json& template_config);
std::vector<std::string> recipe_center_tail_parts(const std::vector<std::string>& parts, std::string_view text,
                                                  const Json& recipe);
std::vector<std::string> split_center_tail_from_text(std::string_view text, double max_tail_units);
std::vector<std::string> balanced_token_split(const std::vector<std::string>& tokens);
std::vector<std::pair<double, double>> phrase_timeline_ranges(const std::vector<std::string>& parts,
                                                              double start_seconds, double end_seconds,
                                                              std::string_view mode);
std::vector<double> weighted_phrase_durations(const std::vector<std::string>& parts, double duration_seconds);
void copy_effect_to_phrase(EffectMap& phrase_effects, std::int64_t phrase_index, std::string_view phrase_text,
                           const Json& source_effect);

// Overlap policy: when the template forbids overlap, each text scene is cut back to the next text
// scene's start. Changes `scenes` in place.
void apply_scene_overlap_policy(Json& scenes, const Json& template_config);
bool template_allows_scene_overlap(const Json& template_config);
void clip_scene_end(Json& scene, double end_seconds);

// Overflow split of a single cue under the staggered-pair template: the two parts, or none when
// the cue stays on one line.
std::optional<std::vector<std::string>> rose_brown_single_cue_overflow_split_parts(
    const Json& text_layer, const Json& template_config, std::int64_t width, std::int64_t height);
std::vector<std::string> split_text_into_balanced_jieba_pair(std::string_view text);
Json single_cue_overflow_stack_scene(const SubtitleCue& cue, std::int64_t cue_offset,
                                     const std::vector<std::string>& split_parts, const Json& effect,
                                     const SceneInputs& inputs, double hold_until_seconds);

// Bottom-anchored pair ("rose_brown_stagger_pair") and triplet ("big_caption_triplet") layouts.
void apply_bottom_anchored_split_layout(Json& layers, const Json& base_position, const Json& template_config,
                                        const Json& stack_group, std::int64_t width, std::int64_t height);
void apply_bottom_anchored_triplet_layout(Json& layers, const Json& base_position, const Json& template_config,
                                          const Json& stack_group, std::int64_t width, std::int64_t height);
double text_layer_font_size_px(const Json& layer);
double text_layer_total_height_px(const Json& layer);

// Title and top subtitle: the scenes (title first) and one reserved region per scene.
std::pair<Json, Json> timed_text_scenes(const Json& title_settings, const Json& top_subtitle_settings,
                                        const Json& duration_seconds);
// Null when there is nothing to show.
Json timed_text_scene(std::string_view role, const Json& settings, double default_y, const Json& duration_seconds);

// ---------------------------------------------------------------------------------------------
// The plan
// ---------------------------------------------------------------------------------------------

struct ScenePlanRequest {
  Json width;             // integer conversion (a fraction truncated toward zero)
  Json height;
  Json duration_seconds;  // float conversion
  Json subtitle_settings = nullptr;
  Json title_settings = nullptr;
  Json top_subtitle_settings = nullptr;
  Json effect_plan = nullptr;
  Json template_override = nullptr;  // top-level entries laid over the registered template
  Json fps = 30;
};

Json build_subtitle_scene_plan(const std::vector<SubtitleCue>& cues, const ScenePlanRequest& request);

}  // namespace tavirel_api::subtitle_scenes
