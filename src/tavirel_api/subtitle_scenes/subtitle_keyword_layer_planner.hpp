#pragma once
// Keyword layers: a highlighted term lifted out of a subtitle line as a larger text layer, either
// from a template's `keyword_layer` block or from its `framework_keyword_layer` block for the
// library effect "keyword_hold", with backdrop plates, stage positions and the detach safety rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitle_scenes {

// Settings readers of a keyword configuration (a `keyword_layer` or `framework_keyword_layer` block).
// {"hold_scope": "cue" | "scene" | "time"}.
Json keyword_lifecycle(const Json& keyword_config);
// Empty, or {avoid_roles, min_gap_y, strategy "above_text_layers"}.
Json keyword_layout_constraints(const Json& keyword_config);
double keyword_entry_delay_seconds(const Json& keyword_config, std::int64_t keyword_index);
double keyword_hold_until_seconds(const Json& keyword_config, double base_hold_until_seconds);
// The intensity settings named by the effect's `intensity` ("medium" by default); may be empty.
Json keyword_intensity(const Json& keyword_config, const Json& effect);
// A new reveal: the motion's entry of `motion_reveals`, else the block's `reveal`, else pop_fade.
// A set `reveal` that is not an object throws.
Json keyword_reveal(const Json& keyword_config, const Json& effect);
// The shadow keys a style block sets: `shadow_color` when set, each `*_px` when present and not null.
Json shadow_style(const Json& style_config);
// The same entries set on `target` (another object than `style_config`), without a new object.
void add_shadow_style(Json& target, const Json& style_config);
// {x, y, align} with x kept in 0.06..0.94 and y in 0.08..`bottom` (0.92 when none). A zero
// coordinate counts as unset (0.5 and 0.66). A set coordinate that is not numeric throws.
Json safe_position(const Json& position, std::optional<double> bottom = std::nullopt);
// The template's anchor line `position_base_y`, 0.66 when unreadable; `fallback_y` is not used.
double template_anchor_y_value(const Json& template_config, double fallback_y);
// A position in template stage coordinates placed relative to `fallback_position`, then made safe.
Json relative_stage_position(const Json& raw_position, const Json& fallback_position, const Json& template_config);
// The stage position of the keyword with this index, stepped by `multi_keyword_stack`.
Json keyword_stage_position(const Json& keyword_config, const Json& fallback_position, const Json& template_config,
                            std::int64_t keyword_index = 0);

// Layer builders.
// One "keyword_text" layer per highlight range of an enabled variant, each after its backdrop plate.
Json template_keyword_layers_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                                      const Json& effect, const Json& template_config);
// At most one "keyword_text" layer for the first highlight range, for the block's enabled effects.
Json framework_keyword_layers_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                                       const Json& effect, const Json& template_config);
// The staggered slot roles pin the keyword's `align`; any other role keeps the position.
Json framework_keyword_position_for_slot(const Json& position, const Json& text_layer);
// The plate under a template keyword layer, or null.
Json keyword_backdrop_layer_for_keyword(const SubtitleCue& cue, std::int64_t keyword_index, const Json& keyword_layer,
                                        const Json& keyword_config, const Json& style, const Json& effect);

// Detach safety: the effect itself (null stays null), or a fallback copy when taking the keyword
// out of the line would break the sentence.
Json safe_effect_for_cue(const SubtitleCue& cue, const Json& effect, const Json& template_config);
// The same without a copy of a kept effect: `effect` itself, or the fallback written into `fallback`.
const Json& safe_effect_for_cue(const SubtitleCue& cue, const Json& effect, const Json& template_config,
                                Json& fallback);
bool keyword_hold_can_detach(std::string_view text, const Json& effect, const Json& safety);
// The line's text without its detached keyword, when the template asks for that.
std::string framework_base_text_for_cue(std::string_view text, const Json& effect, const Json& template_config);

}  // namespace tavirel_api::subtitle_scenes
