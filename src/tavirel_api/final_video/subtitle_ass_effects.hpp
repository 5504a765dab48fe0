#pragma once
// Emphasis effects burned in as ASS override tags: highlighted keywords or whole lines in the
// template's keyword colour and size, a fade, pop, impact or pulse as the line enters; the
// effect template table and its look-ups; the per-cue look-up of a stored plan.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api {

// The template whose colours and timing style ASS effects when a plan names none of the table.
inline constexpr std::string_view LEGACY_ASS_SUBTITLE_EFFECT_TEMPLATE_ID = "viral_yellow_pop";

// The built-in effect templates, template identifier to row (template_id, name, renderer where
// the canvas draws them, keyword_color, keyword_scale, fade_ms, pop_scale, director_prompt).
const Json& subtitle_effect_templates();

}  // namespace tavirel_api

namespace tavirel_api::final_video {

// The values of a table row that an effect's tags use, read once: the keyword colour as an ASS
// colour, the keyword scale, the fade and the pop peak.
struct AssEffectStyle {
  std::string keyword_color;
  double keyword_scale = 1.15;
  std::int64_t fade_ms = 80;
  std::int64_t pop_scale = 112;
};
AssEffectStyle ass_effect_style(const Json& row);

// A copy of the table's row, else the canvas template registered under the identifier, else a
// copy of the "canvas_plain" row.
Json subtitle_effect_template_definition(std::string_view template_id);
// The table row that styles a per-cue effect's ASS tags: its template_id's row, else
// "viral_yellow_pop"'s. Canvas templates are not consulted.
const Json& subtitle_effect_template(const Json& plan);

// The first entry of the stored plan (inputs.subtitle_effects.plan, effects enabled) for the
// cue's index, as a copy carrying the plan's template_id; none when that entry is "normal",
// unknown, or there is none.
std::optional<Json> subtitle_effect_plan_for_cue(const Json& inputs, const SubtitleCue& cue);

// The same look-up for every cue of a document, the plan's entries indexed once.
class SubtitleEffectLookup {
 public:
  explicit SubtitleEffectLookup(const Json& inputs);
  std::optional<Json> for_cue(const SubtitleCue& cue) const;
  // The same entry without copying it (it lacks the template_id), or null.
  const Json* entry_for_cue(const SubtitleCue& cue) const;
  // The styling of the plan's template, as subtitle_effect_template finds its row.
  const AssEffectStyle& style() const { return style_; }

 private:
  std::map<std::int64_t, const Json*> first_entry_;  // entries of `inputs`, which must outlive this
  std::string template_id_;
  AssEffectStyle style_;
};

// The cue's closed override block with the motion's fade and transforms added before its "}".
std::string apply_subtitle_effect_motion(const std::string& override_block, const Json& plan,
                                         double duration_seconds);
// The same with the motion and the row's styling already read.
std::string apply_subtitle_effect_motion(std::string override_block, std::string_view motion,
                                         const AssEffectStyle& style, double duration_seconds);
// The ASS-escaped event text with the effect's highlights (`size_px`: the cue's fitted size).
std::string render_subtitle_effect_text(std::string_view text, double size_px, const Json& plan);
// The same for a plan entry (its variant and highlight_terms) styled by `style`.
std::string render_subtitle_effect_text(std::string_view text, double size_px, const Json& entry,
                                        const AssEffectStyle& style);
// "{\c<colour>\fs<size>}" + body + "{\r}".
std::string ass_highlight_whole_text(std::string_view escaped_text, double size_px, const Json& plan);
std::string ass_highlight_span(std::string_view term, double size_px, const Json& plan);

}  // namespace tavirel_api::final_video
