#pragma once
// The Chinese prompt that asks the language model for a subtitle effect plan. Three forms, by
// template: the variant form (ASS templates, and legacy canvas templates with their contract's
// variants and motions), the framework form (effect-library templates: the model picks an
// effect_id from the template's allowed effects and sees the effect catalogue) and the much
// shorter keyword-only form (the model only marks cues, words and importance).
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_plan.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitle_effects {

// Reads the template's template_id, renderer and director_prompt; asks `contracts` only for
// "html_canvas" templates.
std::string build_subtitle_effect_director_prompt(std::string_view script_text, const std::vector<SubtitleCue>& cues,
                                                  const Json& template_definition,
                                                  const TemplateContractLookup& contracts);

// The twelve-line keyword-only prompt; a policy that is not a map is written as {}.
std::string build_keyword_only_director_prompt(std::string_view template_id, const std::vector<SubtitleCue>& cues,
                                               const Json& cue_roles = Json(), const Json& layout_policy = Json(),
                                               const Json& order_policy = Json(), const Json& emphasis_policy = Json(),
                                               const Json& overflow_policy = Json());

// The hint of one of the six legacy stack templates, else empty.
std::string template_specific_director_rule(std::string_view template_id);

// The cue rows of the variant and framework forms, in list-and-map notation:
// [{'index': 1, 'start_seconds': 0.0, 'end_seconds': 1.52, 'text': '...'}, ...].
std::string director_cue_rows(const std::vector<SubtitleCue>& cues);

}  // namespace tavirel_api::subtitle_effects
