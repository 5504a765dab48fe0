/*
 * Builds a framework template from a base template and a set of named arguments. from_json reads
 * the arguments out of one JSON object: template_id, name, director_prompt and style_frame through
 * at(), the rest as optional members. framework_template_variant validates the effects and the
 * style frame before touching the base. It then writes identity, policy blocks, effects, director
 * settings and merged style blocks, then recipe-derived keys, then explicit overrides. Each later
 * layer wins over the earlier ones, except that reveals are merged entry by entry rather than
 * replaced.
 */
#include "tavirel_api/subtitle_templates/subtitle_template_framework.hpp"

#include <vector>

#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_templates/subtitle_recipe_engine.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

// A JSON null counts the same as an absent argument.
bool given(const std::optional<Json>& argument) { return argument.has_value() && !argument->is_null(); }

std::optional<Json> optional_member(Json& arguments, const char* key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return std::nullopt;
  // The value is moved out of `arguments`, so only the rvalue from_json uses this; the const
  // overload copies its argument first.
  return std::move(*it);
}

// The current block under `key` (an empty map when absent or not a map) with `fields` laid over
// it one level deep: existing fields keep their place, new ones follow in the given order.
Json merged_block(Json& result, const char* key, const Json& fields) {
  const auto it = result.find(key);
  // The existing block is moved out of `result`, so the caller must store the returned map back
  // under `key`. Assigning to an existing key keeps the key's place.
  Json merged = it != result.end() && it->is_object() ? std::move(*it) : Json::object();
  if (fields.is_object()) {
    for (const auto& [field, value] : fields.items()) merged[field] = value;
  }
  return merged;
}

// `updates`' entries laid over the current `reveals` map, the updates winning.
void merge_reveals(Json& result, const Json& updates) {
  // Example: current reveals {slot_0: A, slot_1: B} with updates {slot_1: C} give {slot_0: A,
  // slot_1: C}; a matching entry is replaced whole.
  Json reveals = merged_block(result, "reveals", updates);
  result["reveals"] = std::move(reveals);
}

}  // namespace

// Copies the argument so that the moving overload can take its values.
FrameworkTemplateArgs FrameworkTemplateArgs::from_json(const Json& arguments) { return from_json(Json(arguments)); }

FrameworkTemplateArgs FrameworkTemplateArgs::from_json(Json&& arguments) {
  FrameworkTemplateArgs args;
  // at() throws when template_id, name, director_prompt or style_frame is missing.
  args.template_id = json_text(arguments.at("template_id"));
  args.name = json_text(arguments.at("name"));
  args.director_prompt = json_text(arguments.at("director_prompt"));
  args.style_frame = std::move(arguments.at("style_frame"));
  args.template_recipe = optional_member(arguments, "template_recipe");
  args.cue_roles = optional_member(arguments, "cue_roles");
  args.layout_policy = optional_member(arguments, "layout_policy");
  args.order_policy = optional_member(arguments, "order_policy");
  args.emphasis_policy = optional_member(arguments, "emphasis_policy");
  args.overflow_policy = optional_member(arguments, "overflow_policy");
  args.base_style = optional_member(arguments, "base_style");
  args.highlight_spans = optional_member(arguments, "highlight_spans");
  args.effect_rules = optional_member(arguments, "effect_rules");
  args.allowed_effects = optional_member(arguments, "allowed_effects");
  args.director_policy = optional_member(arguments, "director_policy");
  if (const auto mode = optional_member(arguments, "ai_director_mode")) args.ai_director_mode = json_text(*mode);
  args.overrides = optional_member(arguments, "overrides");
  return args;
}

Json framework_template_variant(Json base, FrameworkTemplateArgs args) {
  std::vector<std::string> allowed_effects;
  // Allowed effects come only from a list; any other value yields an empty list.
  if (given(args.allowed_effects) && args.allowed_effects->is_array()) {
    allowed_effects.reserve(args.allowed_effects->size());
    for (const auto& item : *args.allowed_effects) allowed_effects.push_back(json_text(item));
  }
  Json effect_rules = given(args.effect_rules) && args.effect_rules->is_object() ? std::move(*args.effect_rules)
                                                                                 : Json::object();
  // Both checks run before the base is changed, so a failing template throws without producing a
  // partial result.
  subtitle_effects::check_template_effect_contract(args.template_id, allowed_effects, effect_rules);
  if (!args.style_frame.is_object()) args.style_frame = Json::object();
  subtitle_effects::check_template_style_frame(args.template_id, args.style_frame);
  // Read from the recipe before it moves into the template; laid over the blocks further down.
  Json recipe_overrides =
      given(args.template_recipe) ? recipe_legacy_template_overrides(*args.template_recipe) : Json::object();

  Json result = std::move(base);
  result["template_id"] = std::move(args.template_id);
  result["name"] = std::move(args.name);
  result["director_prompt"] = std::move(args.director_prompt);
  result["style_frame"] = std::move(args.style_frame);

  std::pair<const char*, std::optional<Json>*> blocks[] = {
      {"template_recipe", &args.template_recipe}, {"cue_roles", &args.cue_roles},
      {"layout_policy", &args.layout_policy},     {"order_policy", &args.order_policy},
      {"emphasis_policy", &args.emphasis_policy}, {"overflow_policy", &args.overflow_policy},
  };
  for (const auto& [key, argument] : blocks) {
    // Only given blocks replace the base's; any block not given keeps the base's value.
    if (given(*argument)) result[key] = std::move(**argument);
  }

  // Always the checked ones: a template never inherits its base's effects.
  result["effect_rules"] = std::move(effect_rules);
  Json allowed = Json::array();
  allowed.get_ptr<Json::array_t*>()->reserve(allowed_effects.size());
  for (std::string& effect_id : allowed_effects) allowed.push_back(std::move(effect_id));
  result["allowed_effects"] = std::move(allowed);

  if (args.ai_director_mode) result["ai_director_mode"] = std::move(*args.ai_director_mode);
  if (given(args.director_policy)) result["director_policy"] = std::move(*args.director_policy);
  // base_style and highlight_spans merge one level over the base's block instead of replacing it.
  if (given(args.base_style)) result["base_style"] = merged_block(result, "base_style", *args.base_style);
  if (given(args.highlight_spans)) {
    result["highlight_spans"] = merged_block(result, "highlight_spans", *args.highlight_spans);
  }

  // positions, slot_roles and slot_style_overrides from the recipe replace the current values;
  // reveals merge entry by entry.
  for (auto& [key, value] : recipe_overrides.items()) {
    if (key == "reveals") {
      merge_reveals(result, value);
    } else {
      result[key] = std::move(value);
    }
  }

  if (given(args.overrides) && args.overrides->is_object()) {
    for (auto& [key, value] : args.overrides->items()) {
      // Reveals are skipped here so that they can merge over the current reveals below instead of
      // replacing them.
      if (key == "reveals") continue;
      result[key] = std::move(value);
    }
    const auto reveals = args.overrides->find("reveals");
    // A reveals entry that is not a map is dropped and the current reveals stay.
    if (reveals != args.overrides->end() && reveals->is_object()) merge_reveals(result, *reveals);
  }
  return result;
}

}  // namespace tavirel_api::subtitle_templates
