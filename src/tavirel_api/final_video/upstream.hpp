#pragma once
// What the final video asks of the canvas template registry, the scene planner and the effect
// director, in the form its steps use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitle_effects {
class SubtitleEffectDirector;
}

namespace tavirel_api::final_video::upstream {

Json canvas_subtitle_template(std::string_view template_id);
Json canvas_subtitle_template_contract(std::string_view template_id);

struct ScenePlanArguments {
  int width = 0;
  int height = 0;
  double duration_seconds = 0.0;
  Json subtitle_settings = Json::object();
  Json title_settings = nullptr;
  Json top_subtitle_settings = nullptr;
  Json effect_plan = nullptr;
  Json template_definition = nullptr;
};
// The version-2 scene plan at the planner's default frame rate.
Json build_subtitle_scene_plan(const std::vector<SubtitleCue>& cues, const ScenePlanArguments& arguments);

// The director's {prompt, raw_plan, plan, warnings}; its errors pass.
Json generate_subtitle_effect_plan(const subtitle_effects::SubtitleEffectDirector& director, const Json& inputs,
                                   const std::vector<SubtitleCue>& cues, const Json& template_definition,
                                   const std::string& provider);
std::string build_subtitle_effect_director_prompt(const std::string& script_text, const std::vector<SubtitleCue>& cues,
                                                  const Json& template_definition);

}  // namespace tavirel_api::final_video::upstream
