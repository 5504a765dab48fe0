/*
 * Public face of the template registry: look-ups that fall back to "canvas_plain", the public and
 * full id lists, and the template contract. A contract is a normalised JSON description of a
 * template built from its fields with defaults and clamped ranges: scene policy, slots, layers,
 * allowed AI values, reserved regions and fonts. Framework-architecture templates also get their
 * validated effects, style frame, profile and director policy. Contracts are computed when first
 * asked for and cached per id in a mutex-guarded map, which relies on registry templates never
 * changing after the build. load_subtitle_templates loads the effect library before forcing the
 * registry build.
 */
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_templates/registry.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

// A template's "architecture" must equal this value for template_contract to add the framework
// sections.
const char* const FRAMEWORK_ARCHITECTURE = "effect_library_template_framework";

// Only these ids are listed publicly, in this order; the registry holds more templates than these.
const char* const PUBLIC_TEMPLATE_IDS[] = {
    "canvas_plain",
    "ai_framework_phrase_focus_v1",
    "ai_framework_big_caption_v1",
    "ai_framework_rose_brown_v1",
    "ai_framework_replica_1_v1",
    "ai_framework_replica_2_v1",
    "ai_framework_black_white_big_caption_v1",
};

// These ids count as strong whatever their library category or placement.
const char* const STRONG_EFFECT_IDS[] = {"quote_emphasis", "line_hold_bridge", "step_badge_reveal", "keyword_hold",
                                         "char_stagger_reveal"};

const Json& null_json() {
  // A static null lets get() return a reference for a missing member.
  static const Json null_value;
  return null_value;
}

// The member `key`, or null when absent or `object` is not an object.
const Json& get(const Json& object, const char* key) {
  if (!object.is_object()) return null_json();
  const auto it = object.find(key);
  return it == object.end() ? null_json() : *it;
}

// Returns a copy, unlike map_or_empty, which returns a reference.
Json object_or_empty(const Json& value) { return value.is_object() ? value : Json::object(); }

// The value when it is a map, else a shared empty map; nothing is copied.
const Json& map_or_empty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

// The text of a value, or `fallback` when the value counts as empty.
std::string text_or(const Json& value, std::string_view fallback) {
  // Any value json_truthy rejects, such as a missing member or an empty text, gives the fallback.
  return json_truthy(value) ? json_text(value) : std::string(fallback);
}

// The text of every item of a list, nothing trimmed or dropped; nothing for any other value.
std::vector<std::string> string_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) out.push_back(json_text(item));
  return out;
}

Json json_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

double policy_float(const Json& value, double fallback, double minimum, double maximum) {
  double number = fallback;
  // A value that does not convert, or converts to NaN or infinity, takes the fallback, and the
  // result is then clamped. Example with range 0.05 to 0.35: 0.9 gives 0.35, 0.01 gives 0.05 and a
  // missing value gives the fallback.
  if (const auto converted = json_to_float(value); converted && std::isfinite(*converted)) number = *converted;
  return std::min(std::max(number, minimum), maximum);
}

// An integer of the template, or nothing; one beyond 64 bits does not convert (json_to_int would
// read a large unsigned one as negative).
std::optional<std::int64_t> whole_number(const Json& value) {
  // An unsigned value above INT64_MAX yields nothing, so policy_int uses its fallback.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
  return json_to_int(value);
}

std::int64_t policy_int(const Json& value, std::int64_t fallback, std::int64_t minimum, std::int64_t maximum) {
  // Example for max_per_effect_id (fallback 2, range 1 to 4): 10 gives 4, 0 gives 1 and a missing
  // value gives 2.
  const std::int64_t number = whole_number(value).value_or(fallback);
  return std::min(std::max(number, minimum), maximum);
}

// The floating-point value of a template number that must convert (built-in data always does).
double required_float(const Json& value, const char* what) {
  const auto converted = json_to_float(value);
  // Throws std::invalid_argument naming the field and its text.
  if (!converted) throw std::invalid_argument(std::string("could not convert ") + what + " to float: " + json_text(value));
  return *converted;
}

// A position that is no finite number places nothing: it keeps the default.
double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

Json scene_policy_contract(const Json& stack_group) {
  // A missing, non-object or empty stack group yields a single-cue policy with no held cue.
  if (!stack_group.is_object() || stack_group.empty()) {
    return Json{{"type", "single_cue"}, {"layout_slot", "single_lower_third"}, {"hold_previous_cue", false}};
  }
  const Json& size = get(stack_group, "size");
  std::int64_t group_size = 2;
  // A falsy size keeps the default of 2. A truthy size that is not a whole number throws.
  if (json_truthy(size)) {
    const auto converted = whole_number(size);
    if (!converted) throw std::invalid_argument("invalid stack group size: " + json_text(size));
    group_size = *converted;
  }
  return Json{{"type", "stack_group"},
              {"start_slot", policy_int(get(stack_group, "start_slot"), 1, 0, 999)},
              {"size", group_size},
              {"layout_slot", text_or(get(stack_group, "layout_slot"), "left_right_pair")},
              {"hold_previous_cue", true},
              {"lifecycle",
               {{"type", "hold_response"},
                {"hold_scope", "scene"},
                {"response_enters_at", "response_cue_start"},
                {"exit_at", "scene_end"}}}};
}

Json slot_contracts(const Json& positions, const Json& reveals, const std::vector<std::string>& slot_roles) {
  Json slots = Json::array();
  if (!positions.is_array()) return slots;
  // A non-object position is skipped but still uses up its index, so each slot's default name
  // "slot_i" and its reveal key stay tied to that position's place.
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Json& entry = positions[i];
    if (!entry.is_object()) continue;
    const std::string slot_key = "slot_" + std::to_string(i);
    const Json& x = get(entry, "x");
    const Json& y_offset = get(entry, "y_offset");
    const Json& reveal = get(reveals, slot_key.c_str());
    // The name is slot_roles[i] when present. A null x gives 0.5; any other x must convert or this
    // throws, and a non-finite x gives 0.5. A falsy y_offset gives 0.0, and the reveal type
    // defaults to "fade".
    slots.push_back(Json{{"name", i < slot_roles.size() ? slot_roles[i] : slot_key},
                         {"x", x.is_null() ? 0.5 : finite_or(required_float(x, "slot x"), 0.5)},
                         {"y_offset",
                          json_truthy(y_offset) ? finite_or(required_float(y_offset, "slot y_offset"), 0.0) : 0.0},
                         {"align", text_or(get(entry, "align"), "center")},
                         {"reveal", reveal.is_object() ? text_or(get(reveal, "type"), "fade") : "fade"}});
  }
  return slots;
}

Json lifecycle_contract(const Json& value) {
  std::string hold_scope = text_or(get(value, "hold_scope"), "cue");
  // Any scope other than "cue" or "scene" is treated as "cue".
  if (hold_scope != "cue" && hold_scope != "scene") hold_scope = "cue";
  if (hold_scope == "cue") return Json{{"hold_scope", "cue"}};
  return Json{{"hold_scope", "scene"},
              {"enter_at", "cue_start"},
              {"hold_until", "scene_end"},
              {"exit_at", "scene_end"},
              {"exit_mode", "scene_end"}};
}

Json allowed_motion_contract(const Json& keyword_layer) {
  // "none" and "pop" always come first; each key of motion_reveals is then appended in map order
  // unless already present.
  std::vector<std::string> motions = {"none", "pop"};
  const Json& motion_reveals = get(keyword_layer, "motion_reveals");
  if (motion_reveals.is_object()) {
    for (const auto& [motion, reveal] : motion_reveals.items()) {
      if (std::find(motions.begin(), motions.end(), motion) == motions.end()) motions.push_back(motion);
    }
  }
  return json_list(motions);
}

Json font_face_contracts(const Json& value) {
  Json faces = Json::array();
  if (!value.is_array()) return faces;
  for (const auto& item : value) {
    if (!item.is_object()) continue;
    // An entry whose family or source is empty after trimming is skipped; backslashes in the
    // source are turned into forward slashes.
    const std::string family = text::trim(text_or(get(item, "family"), ""));
    const std::string source = text::trim(text_or(get(item, "source"), ""));
    if (family.empty() || source.empty()) continue;
    faces.push_back(Json{{"family", family},
                         {"display_name", text_or(get(item, "display_name"), family)},
                         {"source", text::replace_all(source, "\\", "/")},
                         {"weight", text_or(get(item, "weight"), "700")},
                         {"style", text_or(get(item, "style"), "normal")}});
  }
  return faces;
}

Json layers_contract(const Json& accent_marker, const Json& keyword_layer) {
  // The layers have fixed z-indexes: subtitle 100, accent 110, keyword 130, top_subtitle 190 and
  // title 200.
  return Json{
      {"subtitle", {{"role", "subtitle"}, {"z_index", 100}}},
      {"accent",
       {{"role", "accent"}, {"z_index", 110}, {"enabled_variants", json_list(string_list(get(accent_marker, "enabled_variants")))}}},
      {"keyword",
       {{"role", "keyword"},
        {"z_index", 130},
        {"enabled_variants", json_list(string_list(get(keyword_layer, "enabled_variants")))},
        {"position_mode", text_or(get(keyword_layer, "position_mode"), "target_offset")},
        {"lifecycle", lifecycle_contract(get(keyword_layer, "lifecycle"))},
        {"suppress_text_highlight", json_truthy(get(keyword_layer, "suppress_text_highlight"))}}},
      {"top_subtitle", {{"role", "top_subtitle"}, {"z_index", 190}}},
      {"title", {{"role", "title"}, {"z_index", 200}}},
  };
}

Json allowed_ai_contract(const Json& keyword_layer) {
  return Json{{"variants", Json::array({"normal", "keyword_highlight", "impact"})},
              {"motions", allowed_motion_contract(keyword_layer)},
              {"intensities", Json::array({"low", "medium", "high"})},
              {"max_highlight_terms", 4}};
}

// An effect's group in the framework profile's effect mix.
std::string effect_group(const Json& effect) {
  // A missing or unknown category falls into "support".
  const std::string category = text_or(get(effect, "category"), "support");
  for (const char* group : {"entrance", "emphasis", "structure", "support"}) {
    if (category == group) return category;
  }
  return "support";
}

// The library definition of an effect, or an empty map when it has none.
const Json& effect_definition(const std::string& effect_id) {
  static const Json null_value;
  // An id unknown to the library yields an empty map, which effect_group puts in "support".
  const Json* definition = subtitle_effects::find_subtitle_effect(effect_id);
  return map_or_empty(definition ? *definition : null_value);
}

// Contracts of registered templates, built on first request. The templates never change after
// they are built, so a contract computed once stays the contract of its template.
class ContractCache {
 public:
  // Returns a copy of the cached contract.
  Json contract(const std::string& template_id) { return ensure(template_id); }

  // The cached contract, built first when missing. A reference stays valid: entries of the map
  // are never replaced or removed.
  const Json& ensure(const std::string& template_id) {
    {
      // The look-up holds the lock, but the build below runs outside it. Two threads may therefore
      // build the same contract; emplace keeps the first stored one and does not replace it, and
      // both calls return that stored contract.
      std::lock_guard lock(mutex_);
      const auto it = contracts_.find(template_id);
      if (it != contracts_.end()) return it->second;
    }
    // at() throws for an id that is not registered; canvas_subtitle_template_contract maps such
    // ids to "canvas_plain" before reaching this call.
    Json built = template_contract(canvas_subtitle_templates().at(template_id), template_id);
    std::lock_guard lock(mutex_);
    return contracts_.emplace(template_id, std::move(built)).first->second;
  }

 private:
  std::mutex mutex_;
  // Elements of a std::map keep their addresses when other entries are inserted, so the references
  // ensure returns stay valid.
  std::map<std::string, Json> contracts_;
};

ContractCache& contract_cache() {
  static ContractCache cache;
  return cache;
}

// The registry's own template for the id, else its "canvas_plain" (read, never handed out).
const Json& registered_template(std::string_view template_id) {
  const Json& registry = canvas_subtitle_templates();
  const auto it = registry.find(std::string(template_id));
  // An unregistered id reads "canvas_plain" instead, and at() throws only if the registry lacks
  // that template too.
  return it != registry.end() ? *it : registry.at("canvas_plain");
}

}  // namespace

void load_subtitle_templates() {
  // The effect library is loaded before the registry build, because building the templates checks
  // their effects against it.
  subtitle_effects::load_subtitle_effect_library();
  // Deriving the templates runs their effect and style frame checks; a contract is computed when
  // first asked for.
  (void)canvas_subtitle_templates();
}

// Returns a copy, which the caller may change; the _shared form below returns a read-only
// reference into the registry.
Json canvas_subtitle_template(std::string_view template_id) { return registered_template(template_id); }

const Json& canvas_subtitle_template_shared(std::string_view template_id) { return registered_template(template_id); }

std::vector<std::string> public_canvas_subtitle_template_ids() {
  return {std::begin(PUBLIC_TEMPLATE_IDS), std::end(PUBLIC_TEMPLATE_IDS)};
}

std::vector<std::string> canvas_subtitle_template_ids() {
  std::vector<std::string> ids;
  // Lists every registered id, not only the public ones, in registry order.
  for (const auto& [template_id, template_] : canvas_subtitle_templates().items()) ids.push_back(template_id);
  return ids;
}

Json subtitle_effect_library() { return subtitle_effects::subtitle_effect_library(); }

bool is_strong_template_effect(std::string_view effect_id, const Json& effect) {
  for (const char* strong : STRONG_EFFECT_IDS) {
    // An id in STRONG_EFFECT_IDS counts as strong whatever its definition says.
    if (effect_id == strong) return true;
  }
  // Otherwise an effect counts as strong when its category is "structure" or its placement is
  // "detached_keyword".
  return text_or(get(effect, "category"), "") == "structure" ||
         text_or(get(effect, "placement"), "") == "detached_keyword";
}

Json framework_profile_contract(const Json& style_frame, const std::vector<std::string>& allowed_effects) {
  Json effect_mix = {{"entrance", Json::array()},
                     {"emphasis", Json::array()},
                     {"structure", Json::array()},
                     {"support", Json::array()}};
  // Each allowed effect goes into its library group, in list order. Example: an effect with
  // category "emphasis" goes under "emphasis", and an unknown id goes under "support".
  for (const auto& effect_id : allowed_effects) effect_mix[effect_group(effect_definition(effect_id))].push_back(effect_id);
  return Json{{"tone", text_or(get(style_frame, "tone"), "")},
              {"layout", text_or(get(style_frame, "layout"), "")},
              {"rhythm", text_or(get(style_frame, "rhythm"), "")},
              {"primary_fill", text_or(get(style_frame, "primary_fill"), "")},
              {"secondary_fill", text_or(get(style_frame, "secondary_fill"), "")},
              {"stroke", text_or(get(style_frame, "stroke"), "")},
              {"best_for", json_list(string_list(get(style_frame, "best_for")))},
              {"avoid_for", json_list(string_list(get(style_frame, "avoid_for")))},
              {"allowed_effects", json_list(allowed_effects)},
              {"effect_mix", std::move(effect_mix)}};
}

Json director_policy_contract(const Json& template_, const std::vector<std::string>& allowed_effects) {
  const Json raw = object_or_empty(get(template_, "director_policy"));
  std::vector<std::string> strong;
  const auto named = string_list(get(raw, "strong_effect_ids"));
  // When the policy names strong effects, only those also allowed are kept, in the named order and
  // with repeats. The category and placement rule is then not applied at all.
  if (!named.empty()) {
    // Named effects count only when allowed; repeats stay, and the rule is not used instead.
    for (const auto& effect_id : named) {
      if (std::find(allowed_effects.begin(), allowed_effects.end(), effect_id) != allowed_effects.end()) {
        strong.push_back(effect_id);
      }
    }
  } else {
    for (const auto& effect_id : allowed_effects) {
      if (is_strong_template_effect(effect_id, effect_definition(effect_id))) strong.push_back(effect_id);
    }
  }
  const Json& preserve = get(raw, "preserve_all_effects");
  // preserve_all_effects is true only for a boolean true; any other truthy value gives false. Each
  // limit is clamped to its range.
  return Json{{"preserve_all_effects", preserve.is_boolean() && preserve.get<bool>()},
              {"max_effect_ratio", policy_float(get(raw, "max_effect_ratio"), 0.35, 0.05, 0.35)},
              {"max_per_effect_id", policy_int(get(raw, "max_per_effect_id"), 2, 1, 4)},
              {"strong_effect_cooldown_cues", policy_int(get(raw, "strong_effect_cooldown_cues"), 1, 1, 4)},
              {"max_consecutive_strong_effects", policy_int(get(raw, "max_consecutive_strong_effects"), 1, 1, 2)},
              {"strong_effect_ids", json_list(strong)}};
}

Json template_contract(const Json& template_, std::string_view template_id) {
  // The template's own truthy "template_id" wins over the id it was looked up by.
  const std::string resolved_id = text_or(get(template_, "template_id"), template_id);
  const Json& stack_group = get(template_, "stack_group");
  const Json& positions = get(template_, "positions");
  const auto slot_roles = string_list(get(template_, "slot_roles"));
  const Json& reveals = map_or_empty(get(template_, "reveals"));
  const Json& keyword_layer = map_or_empty(get(template_, "keyword_layer"));
  const Json& accent_marker = map_or_empty(get(template_, "accent_marker"));

  Json contract = Json::object();
  contract["version"] = 1;
  contract["template_id"] = resolved_id;
  contract["renderer"] = text_or(get(template_, "renderer"), "html_canvas");
  contract["scene_policy"] = scene_policy_contract(stack_group);
  for (const char* policy : {"cue_roles", "layout_policy", "order_policy", "emphasis_policy", "overflow_policy"}) {
    // A missing or non-object policy block becomes an empty object.
    contract[policy] = object_or_empty(get(template_, policy));
  }
  contract["slots"] = slot_contracts(positions, reveals, slot_roles);
  contract["layers"] = layers_contract(accent_marker, keyword_layer);
  contract["allowed_ai"] = allowed_ai_contract(keyword_layer);
  contract["reserved_region_policy"] = Json{{"title_roles", Json::array({"title", "top_subtitle"})},
                                            {"avoid_for_roles", Json::array({"subtitle", "keyword"})}};
  const Json& recipe = get(template_, "template_recipe");
  // An empty or non-object recipe is left out of the contract.
  if (recipe.is_object() && !recipe.empty()) contract["template_recipe"] = recipe;
  Json font_faces = font_face_contracts(get(template_, "font_faces"));
  if (!font_faces.empty()) contract["font_faces"] = std::move(font_faces);

  const Json& architecture = get(template_, "architecture");
  // Only framework-architecture templates get the validated effect contract, style frame, profile
  // and director policy.
  if (architecture.is_string() && architecture.get_ref<const std::string&>() == FRAMEWORK_ARCHITECTURE) {
    const Json effect_contract = subtitle_effects::validated_template_effect_contract(
        resolved_id, string_list(get(template_, "allowed_effects")), object_or_empty(get(template_, "effect_rules")));
    Json style_frame =
        subtitle_effects::validated_template_style_frame(resolved_id, object_or_empty(get(template_, "style_frame")));
    // The profile, allowed_ai and the director policy all use the validated effect list, not the
    // template's raw allowed_effects.
    const auto effects = string_list(effect_contract.at("effects"));
    contract["architecture"] = FRAMEWORK_ARCHITECTURE;
    contract["ai_director_mode"] = text_or(get(template_, "ai_director_mode"), "full_director");
    // Adds the validated effects to the allowed_ai block that was already built above.
    contract["allowed_ai"]["effects"] = json_list(effects);
    contract["effect_rules"] = effect_contract.at("effect_rules");
    Json profile = framework_profile_contract(style_frame, effects);
    contract["style_frame"] = std::move(style_frame);
    contract["framework_profile"] = std::move(profile);
    contract["director_policy"] = director_policy_contract(template_, effects);
  }
  return contract;
}

Json canvas_subtitle_template_contract(std::string_view template_id) {
  // An unregistered id gets the contract of the template its look-up falls back to.
  const std::string id(template_id);
  // An unregistered id is mapped to "canvas_plain" here, matching registered_template's fallback,
  // so the cache's at() lookup finds it.
  return contract_cache().contract(canvas_subtitle_templates().contains(id) ? id : "canvas_plain");
}

subtitle_effects::TemplateContractLookup canvas_template_contracts() {
  // The lambda captures nothing; each call goes through the shared contract cache.
  return [](const std::string& template_id) { return canvas_subtitle_template_contract(template_id); };
}

Json list_subtitle_templates_payload() {
  Json items = Json::array();
  for (const auto& template_id : public_canvas_subtitle_template_ids()) {
    const Json& template_ = registered_template(template_id);
    // Each public id gets its name and renderer, with defaults, and its cached contract.
    items.push_back(Json{{"template_id", template_id},
                         {"name", text_or(get(template_, "name"), template_id)},
                         {"renderer", text_or(get(template_, "renderer"), "html_canvas")},
                         {"contract", canvas_subtitle_template_contract(template_id)}});
  }
  return Json{{"templates", std::move(items)}};
}

}  // namespace tavirel_api::subtitle_templates
