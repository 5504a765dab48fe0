#pragma once
// The layers of one subtitle line and the layout passes over a scene's layers: styles, positions,
// the text layer of a cue, its decoration and accent layers, the framework line hold, the scene
// layout safety and the stage keyword constraints.
//
// Builders return new objects. Some layers are built from their text layer's position (background
// box, accent marker, underline sweep, emphasis badge, target-offset keyword layers and their
// plates); the layout safety pass treats a layer whose position still equals the one it was built
// from as sharing it, so that moving one in place moves the other, until the follower sync hands
// the followers copies.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_keyword_layer_planner.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_layout_geometry.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_reveal_planner.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_span_planner.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitle_scenes {

// Effect plan entries by integer cue index (the plan's own entries, copied).
using EffectMap = std::map<std::int64_t, Json>;

// Styles and font faces.
// {font, font_source, override_template_font, size_px, fill, stroke, stroke_width_px, opacity}.
// A set size, outline width or opacity that does not convert throws.
Json subtitle_style(const Json& subtitle_settings);
// The working style of a text layer: the user's style adapted to the template's `base_style`.
Json template_base_style(const Json& style, const Json& template_config);
Json outer_glow_style(const Json& style_config);
Json font_faces_for_plan(const Json& style, const Json& template_config, const Json& template_contract);
// The user's own face, or null.
Json user_font_face(const Json& style, bool allow_without_override = false);
Json template_font_faces(const Json& template_config, const Json& template_contract);

// Positions and the effect lookup.
// {x, y}: the base position of the subtitle line, y at most 0.9.
Json subtitle_position(const Json& subtitle_settings, const Json& template_config = nullptr);
// {x, y, align} of a title or top-subtitle layer.
Json timed_text_position(const Json& value, double default_y);
EffectMap effect_by_index(const Json& effect_plan);

// What the lines of one plan share, read once for the plan rather than once per line: the
// template's base style over the user's style, and the template position of each slot (filled as
// the slots are first used), and that style with each slot role's overrides. Used by one plan
// builder at a time.
struct LineReadings {
  Json template_style;                                // template_base_style(style, template_config)
  std::unordered_map<std::int64_t, Json> positions;  // slot -> template_position
  std::unordered_map<std::string, Json> role_styles;  // slot role with style overrides -> its style
};
LineReadings line_readings(const Json& style, const Json& template_config);

// The text layer of a cue; `readings`, when given, are the plan's line readings.
Json text_layer_for_cue(const SubtitleCue& cue, std::int64_t cue_offset, const Json& style, const Json& base_position,
                        const Json& effect, const Json& template_config, const Json& template_policy,
                        double hold_until_seconds, LineReadings* readings = nullptr);
// Empty, or {bottom}: the lowest fraction of the canvas height the line's box may reach.
Json template_layout_safety(const Json& template_config, const Json& position);
Json apply_slot_style_overrides(const Json& layer_style, std::string_view slot_role, const Json& template_config);
Json apply_subtitle_layer_overrides(const Json& layer_style, const Json& effect, const Json& template_config);
// The override object of the variant, or an empty object (both read in place).
const Json& variant_overrides(const Json& value, std::string_view variant);
Json apply_subtitle_position_overrides(Json position, const Json& effect, const Json& template_config);
// True when the template's keyword layers draw this line's highlighted text themselves, so the
// line's own text is drawn fully transparent.
bool keyword_layers_hide_text(std::string_view text, const Json& effect, const Json& template_config);
Json apply_full_highlight_text_visibility(const Json& layer_style, std::string_view text, const Json& effect,
                                          const Json& template_config);

// Framework line hold ("line_hold_bridge").
// The template's `framework_line_hold` block when it applies to the effect, else an empty object
// (both read in place).
const Json& framework_line_hold_config(const Json& effect, const Json& template_config);
// `next_cue` is the following cue of the plan, or null for the last one.
double framework_line_hold_until(const SubtitleCue& cue, const SubtitleCue* next_cue, double base_hold_until,
                                 const Json& effect, const Json& template_config);
Json apply_framework_line_hold_style(const Json& layer_style, const Json& effect, const Json& template_config);
Json apply_framework_line_hold_position(Json position, const Json& effect, const Json& template_config);
// Null when the line hold does not apply.
Json framework_line_hold_lifecycle(const SubtitleCue& cue, double hold_until_seconds, const Json& effect,
                                   const Json& template_config);
Json framework_line_hold_exit(const Json& effect, const Json& template_config);

// The layers of one line, in drawing-list order, the given text layer among them.
Json layers_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style, const Json& effect,
                     const Json& template_config);
// The same, the text layer moved into the list rather than copied.
Json layers_for_text(const SubtitleCue& cue, Json&& text_layer, const Json& style, const Json& effect,
                     const Json& template_config);
bool layer_visible(const Json& layer);
Json background_layer_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                               const Json& template_config);
Json accent_marker_layer_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                                  const Json& template_config);
Json underline_sweep_layer_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                                    const Json& template_config);
Json emphasis_badge_layer_for_text(const SubtitleCue& cue, const Json& target_layer, const Json& style,
                                   const Json& template_config);
bool badge_requires_deferred_target(const Json& template_config);
// One of `layers` (or `text_layer` itself).
const Json& badge_target_layer(const Json& layers, const Json& text_layer, const Json& template_config);
Json accent_text_layers_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                                 const Json& effect, const Json& template_config);
std::string text_without_first_range(std::string_view text, const std::vector<HighlightRange>& ranges);

// Layout passes over a scene's layer array, in place.
// Stage keywords with the strategy "above_text_layers" kept above the topmost subtitle line.
void apply_stage_keyword_layout_constraints(Json& layers);
// Followers take copies of the final position and align of the text layer they belong to.
// `text_layer_indexes` are indexes into `layers`.
void sync_following_layers_to_text(Json& layers, const std::vector<std::size_t>& text_layer_indexes);
// Fit, separate, compress and spread the subtitle text layers, sync their followers, fit the
// floating keyword and accent text layers. `width` and `height` are canvas pixels.
void apply_scene_layout_safety(Json& layers, double width, double height);
// A single layer on its own (nothing shares its position).
void fit_text_layer_inside_safe_area(Json& layer, double width, double height);
// The layer's `layout_safety.bottom` clamped to 0.08..0.92 (0.92 when unreadable).
double layer_safe_bottom(const Json& layer);
// The lowest centre the separation allows: the layer's y, at most 0.92.
double layer_center_bottom(const Json& layer);

}  // namespace tavirel_api::subtitle_scenes
