/*
 * Narrow entry points from the final-video steps into the template registry, scene planner and
 * effect director. Each forwards to a single call and reshapes arguments only where the callee's
 * form differs.
 */
#include "tavirel_api/final_video/upstream.hpp"

#include "tavirel_api/subtitle_effects/subtitle_effect_director.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_prompts.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

namespace tavirel_api::final_video::upstream {

Json canvas_subtitle_template(std::string_view template_id) {
  return subtitle_templates::canvas_subtitle_template(template_id);
}

Json canvas_subtitle_template_contract(std::string_view template_id) {
  return subtitle_templates::canvas_subtitle_template_contract(template_id);
}

Json build_subtitle_scene_plan(const std::vector<SubtitleCue>& cues, const ScenePlanArguments& arguments) {
  subtitle_scenes::ScenePlanRequest request;
  // Fields are copied one to one, with template_definition becoming the request's
  // template_override. Request fields not set here keep the planner's defaults, including its
  // frame rate.
  request.width = arguments.width;
  request.height = arguments.height;
  request.duration_seconds = arguments.duration_seconds;
  request.subtitle_settings = arguments.subtitle_settings;
  request.title_settings = arguments.title_settings;
  request.top_subtitle_settings = arguments.top_subtitle_settings;
  request.effect_plan = arguments.effect_plan;
  request.template_override = arguments.template_definition;
  return subtitle_scenes::build_subtitle_scene_plan(cues, request);
}

Json generate_subtitle_effect_plan(const subtitle_effects::SubtitleEffectDirector& director, const Json& inputs,
                                   const std::vector<SubtitleCue>& cues, const Json& template_definition,
                                   const std::string& provider) {
  // The provider name is passed through as given, and any error the director raises reaches the
  // caller.
  return director.generate(inputs, cues, template_definition, provider);
}

std::string build_subtitle_effect_director_prompt(const std::string& script_text, const std::vector<SubtitleCue>& cues,
                                                  const Json& template_definition) {
  // The registry's full list of canvas template contracts is handed to the prompt builder along
  // with the chosen template.
  return subtitle_effects::build_subtitle_effect_director_prompt(script_text, cues, template_definition,
                                                                 subtitle_effects::canvas_template_contracts());
}

}  // namespace tavirel_api::final_video::upstream
