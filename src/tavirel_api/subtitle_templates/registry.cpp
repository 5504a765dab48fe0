/*
 * Assembles the one template registry object from the AI framework builders and the legacy canvas
 * set, keying each template by its id. "canvas_plain" is inserted first, then the fourteen
 * framework templates under their own "template_id" field, then every other legacy template in the
 * order the legacy builder returned them. canvas_subtitle_templates runs this once and keeps the
 * result in a function-local static.
 */
#include "tavirel_api/subtitle_templates/registry.hpp"

#include "tavirel_api/subtitle_templates/ai_templates.hpp"
#include "tavirel_api/subtitle_templates/framework_base.hpp"
#include "tavirel_api/subtitle_templates/legacy_canvas.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

Json build_registry() {
  // The AI templates are derived in this order, so that a failing one is always the same.
  Json clean_explain = ai_framework_clean_explain_v1();
  Json big_caption = ai_framework_big_caption_v1();
  Json black_white = ai_framework_black_white_big_caption_v1();
  Json clean_knowledge = ai_framework_clean_knowledge();
  Json emotion_hook = ai_framework_emotion_hook_v1();
  Json phrase_focus = ai_framework_phrase_focus_v1();
  Json replica_1 = ai_framework_replica_1_v1();
  Json replica_2 = ai_framework_replica_2_v1();
  Json quote_finish = ai_framework_quote_finish_v1();
  Json quote_punch = ai_framework_quote_punch();
  Json rose_brown = ai_framework_rose_brown_v1();
  Json step_list = ai_framework_step_list_v1();
  Json viral_focus = ai_framework_viral_focus();
  Json social_caption = ai_framework_social_caption();
  Json legacy = build_legacy_canvas_templates();

  Json registry = Json::object();
  // at() throws when the legacy set has no "canvas_plain". The move leaves a moved-from entry in
  // `legacy`, which the loop further down skips.
  registry["canvas_plain"] = std::move(legacy.at("canvas_plain"));
  for (Json* framework : {&social_caption, &viral_focus, &clean_knowledge, &quote_punch, &phrase_focus, &big_caption,
                          &clean_explain, &quote_finish, &emotion_hook, &step_list, &rose_brown, &replica_1,
                          &replica_2, &black_white}) {
    // The key is read from the template itself, so it is copied out before the move empties
    // *framework. A framework whose id repeats an earlier key overwrites that entry.
    std::string template_id = framework->at("template_id").get<std::string>();
    registry[std::move(template_id)] = std::move(*framework);
  }
  // "canvas_plain" was moved out above, so it is skipped here to keep its value in the registry.
  for (auto& [template_id, template_] : legacy.items()) {
    if (template_id != "canvas_plain") registry[template_id] = std::move(template_);
  }
  return registry;
}

}  // namespace

const Json& canvas_subtitle_templates() {
  // A function-local static is initialised once, even with concurrent first calls. If
  // build_registry throws, initialisation is not complete and the next call tries the build again.
  static const Json registry = build_registry();
  return registry;
}

}  // namespace tavirel_api::subtitle_templates
