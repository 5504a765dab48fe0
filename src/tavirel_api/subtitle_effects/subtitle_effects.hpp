#pragma once
// The subtitle effect unit as its callers use it: the director, its prompts, the plan format and
// the sanitisers, with template contracts taken from the canvas template registry.
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/subtitle_effects/subtitle_effect_director.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_limits.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_plan.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_prompts.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_sanitizers.hpp"

namespace tavirel_api::subtitle_effects {

inline std::string build_subtitle_effect_director_prompt(std::string_view script_text,
                                                         const std::vector<SubtitleCue>& cues,
                                                         const Json& template_definition) {
  return build_subtitle_effect_director_prompt(script_text, cues, template_definition, canvas_template_contracts());
}

inline SanitizedEffectPlan sanitize_subtitle_effect_plan(const Json& raw_plan, const std::vector<SubtitleCue>& cues,
                                                         const Json& template_definition) {
  return sanitize_subtitle_effect_plan(raw_plan, cues, template_definition, canvas_template_contracts());
}

}  // namespace tavirel_api::subtitle_effects
