#pragma once
// Derivation of framework templates: a new template from a base by deep copy, validation of its
// effects and style frame against the effect library, and layered overrides.
#include <optional>
#include <string>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_templates {

// What a framework template passes besides its base. An empty optional (or a JSON null) is an
// argument not given.
struct FrameworkTemplateArgs {
  std::string template_id;
  std::string name;
  std::string director_prompt;
  Json style_frame = Json::object();
  std::optional<Json> template_recipe;
  std::optional<Json> cue_roles;
  std::optional<Json> layout_policy;
  std::optional<Json> order_policy;
  std::optional<Json> emphasis_policy;
  std::optional<Json> overflow_policy;
  std::optional<Json> base_style;
  std::optional<Json> highlight_spans;
  std::optional<Json> effect_rules;
  std::optional<Json> allowed_effects;
  std::optional<Json> director_policy;
  std::optional<std::string> ai_director_mode;
  std::optional<Json> overrides;

  // The arguments named by the keys of one object (template_id, name, ..., overrides); absent
  // keys are arguments not given.
  static FrameworkTemplateArgs from_json(const Json& arguments);
  // The same, taking the values out of `arguments`.
  static FrameworkTemplateArgs from_json(Json&& arguments);
};

// Builds the template from `base` (take a copy to keep one). Throws the effect library's TemplateValidationError
// when an allowed or ruled effect is unknown, a rule names an effect outside the allowed ones, or
// the style frame lacks a required field (effects are checked first).
Json framework_template_variant(Json base, FrameworkTemplateArgs args);

}  // namespace tavirel_api::subtitle_templates
