#pragma once
// The recipe engine: assigns the phrases of one scene to the slots of a template recipe, and
// derives the template-level slot keys from a recipe. Recipes are read tolerantly (a value of the
// wrong shape counts as absent); nothing here changes its arguments or fails on recipe content.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_templates {

// One recipe slot per phrase, in phrase order: {index, family, text, formula, role, then when
// present effect, recipe_name, slot_role, position, style, reveal, lifecycle}. `recipe` may be any
// value (a non-object counts as an empty recipe). `slot_count` empty or 0 means the number of phrases.
Json plan_recipe_slots(const std::vector<std::string>& phrases, const Json& recipe, std::int64_t scene_index = 0,
                       std::optional<std::int64_t> slot_count = std::nullopt);

// Whether the recipe's timing.phrase_timeline.enabled is set.
bool recipe_uses_phrase_timeline(const Json& recipe);

// The template keys positions, slot_roles, slot_style_overrides and reveals (each only when
// non-empty) derived from the recipe's layout slot intents.
Json recipe_legacy_template_overrides(const Json& recipe);

// The recipe readers the two operations above are made of; `recipe` must be an object.
std::string layout_mode(const Json& recipe);
std::vector<std::string> slot_families(const Json& recipe);
Json formula_variant(const Json& recipe, std::int64_t scene_index, std::int64_t slot_count);
std::vector<std::string> variant_slot_families(const Json& formula_variant);
std::string slot_role(std::size_t index, const std::string& family, const Json& recipe);
Json slot_effect(const std::string& family, const Json& recipe);
Json slot_intent(const std::string& family, const Json& recipe);
Json merged_slot_intent(const std::string& family, const Json& recipe, const Json& formula_variant);
// An integer from an integer, a boolean, a float (truncated) or a text holding a whole number.
std::optional<std::int64_t> int_or_none(const Json& value);

}  // namespace tavirel_api::subtitle_templates
