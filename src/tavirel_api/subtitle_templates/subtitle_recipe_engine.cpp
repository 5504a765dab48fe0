/*
 * Reads a template recipe (a JSON object with layout, slot_roles, effects and timing parts) and
 * turns it into per-phrase slot records or into template-level override keys. Small helpers return
 * a shared empty object, a shared empty array or a null pointer for any part of the wrong shape,
 * so a malformed part reads as absent. plan_recipe_slots picks a formula variant for the scene,
 * cycles the variant's or the recipe's slot families over the phrases and lays the variant's slot
 * intents over the recipe's. recipe_legacy_template_overrides walks the primary pair or the slot
 * families and collects positions, roles, styles and reveals.
 */
#include "tavirel_api/subtitle_templates/subtitle_recipe_engine.hpp"

#include <algorithm>

namespace tavirel_api::subtitle_templates {

namespace {

// The role of a phrase by its index when the recipe names none for its family.
const char* default_role_by_slot_index(std::size_t index) {
  // Index 0 is "primary", 1 is "secondary", 2 is "fallback", and every later index is "support".
  switch (index) {
    case 0: return "primary";
    case 1: return "secondary";
    case 2: return "fallback";
    default: return "support";
  }
}

// A shared static lets readers return a reference meaning "absent" without building a new object
// on each call.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// The member `key` of `value` when both are objects and the member is an object; else an empty object.
const Json& object_member(const Json& value, const char* key) {
  if (!value.is_object()) return empty_object();
  const auto it = value.find(key);
  if (it == value.end() || !it->is_object()) return empty_object();
  return *it;
}

// Points into `object` itself, so the pointer lives only as long as `object`. A key holding JSON
// null still yields a non-null pointer, to that null.
const Json* member(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// True only when the key exists and json_truthy accepts its value, so a present but falsy value
// counts as unset.
bool member_set(const Json& object, const std::string& key) {
  const Json* value = member(object, key);
  return value && json_truthy(*value);
}

std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  // Every item is converted with json_text; none is skipped or filtered.
  for (const auto& item : value) out.push_back(json_text(item));
  return out;
}

const Json& list_member(const Json& value, const char* key) {
  // The same shared-empty pattern as empty_object, here for lists.
  static const Json empty = Json::array();
  if (!value.is_object()) return empty;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return empty;
  return *it;
}

}  // namespace

std::optional<std::int64_t> int_or_none(const Json& value) { return json_to_int(value); }

std::string layout_mode(const Json& recipe) {
  const Json& layout = object_member(recipe, "layout");
  // A missing or falsy mode falls back to "single_center".
  if (member_set(layout, "mode")) return json_text(layout["mode"]);
  return "single_center";
}

std::vector<std::string> slot_families(const Json& recipe) {
  auto families = text_list(list_member(recipe, "slot_families"));
  // The "center" default means callers that cycle families with i % size always have at least one
  // family.
  if (families.empty()) families.push_back("center");
  return families;
}

std::vector<std::string> variant_slot_families(const Json& formula_variant) {
  return text_list(list_member(formula_variant, "slot_families"));
}

namespace {

// The formula variant of the scene, read in place; null when the recipe has none.
const Json* formula_variant_ref(const Json& recipe, std::int64_t scene_index, std::int64_t slot_count) {
  std::vector<const Json*> variants;
  // Only object entries of layout.formula_variants count; any other entry is ignored.
  for (const auto& entry : list_member(object_member(recipe, "layout"), "formula_variants")) {
    if (entry.is_object()) variants.push_back(&entry);
  }
  if (variants.empty()) return nullptr;
  std::vector<const Json*> matching;
  for (const Json* variant : variants) {
    const Json* count = member(*variant, "slot_count");
    // A variant matches when its explicit slot_count equals the count or when it lists exactly
    // that many slot families; either test is enough.
    const bool count_matches = count && int_or_none(*count) == slot_count;
    const bool families_match = static_cast<std::int64_t>(list_member(*variant, "slot_families").size()) == slot_count;
    if (count_matches || families_match) matching.push_back(variant);
  }
  // When no variant matches, all variants take part in the rotation instead.
  const auto& active = matching.empty() ? variants : matching;
  // A negative scene index clamps to 0, then scenes rotate through the candidates. Example: 3
  // candidates and scene_index 4 give 4 % 3 = 1, the second candidate; scene_index -2 gives the
  // first.
  const auto index = static_cast<std::size_t>(std::max<std::int64_t>(scene_index, 0)) % active.size();
  return active[index];
}

}  // namespace

Json formula_variant(const Json& recipe, std::int64_t scene_index, std::int64_t slot_count) {
  const Json* variant = formula_variant_ref(recipe, scene_index, slot_count);
  // Returns a copy of the chosen variant, or an empty object when the recipe has none.
  return variant ? *variant : Json::object();
}

std::string slot_role(std::size_t index, const std::string& family, const Json& recipe) {
  const Json& roles = object_member(recipe, "slot_roles");
  // A falsy role value counts as unset, so the index-based default is used.
  if (member_set(roles, family)) return json_text(roles[family]);
  return default_role_by_slot_index(index);
}

Json slot_effect(const std::string& family, const Json& recipe) {
  const Json* effect = member(object_member(recipe, "effects"), family);
  return effect && effect->is_object() ? *effect : Json::object();
}

Json slot_intent(const std::string& family, const Json& recipe) {
  const Json* intent = member(object_member(object_member(recipe, "layout"), "slots"), family);
  return intent && intent->is_object() ? *intent : Json::object();
}

Json merged_slot_intent(const std::string& family, const Json& recipe, const Json& formula_variant) {
  Json intent = slot_intent(family, recipe);
  const Json* override_intent = member(object_member(formula_variant, "slots"), family);
  if (override_intent && override_intent->is_object()) {
    // The variant wins key by key; a nested map such as a reveal is replaced whole.
    for (const auto& [key, value] : override_intent->items()) intent[key] = value;
  }
  return intent;
}

Json plan_recipe_slots(const std::vector<std::string>& phrases, const Json& recipe_value, std::int64_t scene_index,
                       std::optional<std::int64_t> slot_count) {
  const Json& recipe = recipe_value.is_object() ? recipe_value : empty_object();
  const std::string formula = layout_mode(recipe);
  // A slot_count of 0 or none uses the phrase count. Example: 3 phrases and no slot_count give 3,
  // so only variants for 3 slots match.
  const std::int64_t count =
      slot_count && *slot_count != 0 ? *slot_count : static_cast<std::int64_t>(phrases.size());
  const Json* found_variant = formula_variant_ref(recipe, scene_index, count);
  const Json& variant = found_variant ? *found_variant : empty_object();
  auto families = variant_slot_families(variant);
  // The variant's own families win. Otherwise the recipe's families apply, which default to
  // ["center"] and so are never empty for the modulo below.
  if (families.empty()) families = slot_families(recipe);
  // The slot formula is the variant's name when that is set, else the recipe's layout mode.
  const std::string slot_formula = member_set(variant, "name") ? json_text(variant["name"]) : formula;
  const Json& slot_intents = object_member(object_member(recipe, "layout"), "slots");
  const Json& variant_intents = object_member(variant, "slots");
  const Json& effects = object_member(recipe, "effects");

  Json slots = Json::array();
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    // Families repeat when there are more phrases than families. Example: families [left, right]
    // with 3 phrases give left, right, left.
    const std::string& family = families[i % families.size()];
    Json slot = Json::object();
    slot["index"] = static_cast<std::int64_t>(i);
    slot["family"] = family;
    slot["text"] = phrases[i];
    slot["formula"] = slot_formula;
    slot["role"] = slot_role(i, family, recipe);
    const Json* effect = member(effects, family);
    // An empty or non-object effect adds no "effect" key.
    if (effect && effect->is_object() && !effect->empty()) slot["effect"] = *effect;
    // The slot's intent is the recipe's, the variant winning key by key (a nested map such as a
    // reveal is replaced whole): each key is read from the variant first, in place.
    const Json& intent = object_member(slot_intents, family.c_str());
    const Json& override_intent = object_member(variant_intents, family.c_str());
    // The recipe's value is used only when the variant lacks the key entirely. A variant value of
    // null or another wrong shape still wins, and then fails the checks below, so the slot gets no
    // such key.
    const auto intent_value = [&](const std::string& key) -> const Json* {
      const Json* value = member(override_intent, key);
      return value ? value : member(intent, key);
    };
    if (const Json* name = intent_value("recipe_name"); name && json_truthy(*name)) slot["recipe_name"] = json_text(*name);
    if (const Json* role = intent_value("legacy_slot_role"); role && json_truthy(*role)) {
      slot["slot_role"] = json_text(*role);
    }
    for (const char* key : {"position", "style", "reveal", "lifecycle"}) {
      const Json* value = intent_value(key);
      // Only object values are copied into the slot; other shapes are dropped.
      if (value && value->is_object()) slot[key] = *value;
    }
    slots.push_back(std::move(slot));
  }
  return slots;
}

bool recipe_uses_phrase_timeline(const Json& recipe) {
  const Json& timeline = object_member(object_member(recipe, "timing"), "phrase_timeline");
  return member_set(timeline, "enabled");
}

Json recipe_legacy_template_overrides(const Json& recipe_value) {
  const Json& recipe = recipe_value.is_object() ? recipe_value : empty_object();
  const Json& primary_pair = list_member(object_member(recipe, "layout"), "primary_pair");
  // A non-empty layout.primary_pair chooses the families in place of slot_families.
  const auto families = primary_pair.empty() ? slot_families(recipe) : text_list(primary_pair);

  Json positions = Json::array();
  Json roles = Json::array();
  Json styles = Json::object();
  Json reveals = Json::object();
  for (std::size_t n = 0; n < families.size(); ++n) {
    const Json intent = slot_intent(families[n], recipe);
    // A family with no intent adds nothing, so positions and roles can be shorter than the family
    // list. Reveal keys still use n, the family's place in that list.
    if (intent.empty()) continue;
    const Json* position = member(intent, "position");
    if (position && position->is_object()) positions.push_back(*position);
    // The role is legacy_slot_role when truthy, else the family name. Styles are keyed by this
    // role, so when two families share a role the later style wins.
    const std::string role =
        member_set(intent, "legacy_slot_role") ? json_text(intent["legacy_slot_role"]) : families[n];
    roles.push_back(role);
    const Json* style = member(intent, "style");
    if (style && style->is_object()) styles[role] = *style;
    const Json* reveal = member(intent, "reveal");
    if (reveal && reveal->is_object()) reveals["slot_" + std::to_string(n)] = *reveal;
  }

  Json result = Json::object();
  // Each key is set only when non-empty, so an empty recipe yields an empty object.
  if (!positions.empty()) result["positions"] = std::move(positions);
  if (!roles.empty()) result["slot_roles"] = std::move(roles);
  if (!styles.empty()) result["slot_style_overrides"] = std::move(styles);
  if (!reveals.empty()) result["reveals"] = std::move(reveals);
  return result;
}

}  // namespace tavirel_api::subtitle_templates
