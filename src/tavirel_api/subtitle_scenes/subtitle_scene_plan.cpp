/*
 * Turns subtitle cues, together with template, style and effect settings, into a scene plan for an
 * HTML canvas renderer. build_subtitle_scene_plan resolves the template config and hands the cues
 * to scenes_for_cues. That function may first split cues into phrase cues, then groups them into
 * single-cue or stack scenes by the template's stack group: source-cue pairs, a size pattern or a
 * start-slot cycle. Each scene builder makes text layers, then applies recipe slots, lifecycle,
 * bottom-anchored layout and safety constraints in that order. The overlap policy then clips
 * earlier text scenes, and title scenes are appended last. The readers at the top turn loosely
 * typed JSON into numbers and throw ScenePlanValueError where a value must be numeric.
 */
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/python_numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/core/word_segmentation.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_layers.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_segmentation.hpp"
#include "tavirel_api/subtitle_templates/subtitle_recipe_engine.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

namespace tavirel_api::subtitle_scenes {

// =============================================================================================
// Value readers
// =============================================================================================

namespace values {

// A non-object or a missing key yields a reference to one shared static null, so lookups can be
// chained without checks. A found value is a reference into `object` and lives only as long as it
// does.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto& members = object.get_ref<const Json::object_t&>();
  // The planner reads small objects most: scanned here, in line, they cost a few percent of a
  // plan less than through the map's own search; larger ones use the index.
  if (members.size() < Json::object_t::INDEX_FROM) {
    // The length is compared first so memcmp never reads past a shorter name; the first match in
    // member order wins.
    for (const auto& [name, value] : members) {
      if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) return value;
    }
    return null_value;
  }
  const auto it = members.find(key);
  return it == members.end() ? null_value : it->second;
}

// Any non-object yields a static empty object, so key lookups and iteration on the result always
// see an object.
const Json& object_or_empty(const Json& value) {
  static const Json empty_object = Json::object();
  return value.is_object() ? value : empty_object;
}

// Any value json_truthy rejects takes the fallback, not only a missing key.
std::string text_or(const Json& value, std::string_view fallback) {
  return json_truthy(value) ? json_text(value) : std::string(fallback);
}

// Only a string value can match; a number whose text equals `wanted` does not.
bool text_is(const Json& value, std::string_view wanted) {
  return value.is_string() && value.get_ref<const std::string&>() == wanted;
}

// C++ % truncates toward zero. Adding the divisor when the remainder's sign differs from the
// divisor's gives floor semantics: floor_mod(-1, 4) is -1 + 4 = 3.
std::int64_t floor_mod(std::int64_t value, std::int64_t divisor) {
  const std::int64_t r = value % divisor;
  return (r != 0 && ((r < 0) != (divisor < 0))) ? r + divisor : r;
}

// The truncated quotient is lowered by one when the division is inexact and the signs differ:
// floor_div(-1, 4) is 0 - 1 = -1, while floor_div(5, 2) stays 2.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t q = value / divisor;
  return (value % divisor != 0 && ((value < 0) != (divisor < 0))) ? q - 1 : q;
}

}  // namespace values

namespace {

[[noreturn]] void overflow(const Json& value) {
  // Strings are shown with a prefix, so that a numeric-looking text can be told apart from a
  // number in the message.
  const std::string shown = value.is_string() ? "the text " + value.get<std::string>() : json_text(value);
  throw ScenePlanValueError(shown + " is too large for an integer");
}

std::optional<double> read_float(const Json& value) { return python_float(value); }

// None when the value is no integer, an error when it is one beyond 64 bits.
std::optional<std::int64_t> read_int(const Json& value) {
  const PythonInt read = python_int(value);
  // Overflow throws instead of returning none, so an out-of-range integer is never silently
  // replaced by a caller's default.
  if (read.status == PythonInt::Status::out_of_range) overflow(value);
  if (read.status != PythonInt::Status::ok) return std::nullopt;
  return read.value;
}

}  // namespace

// Any value python_float cannot read yields the default; no range check is made.
double float_value(const Json& value, double default_value) {
  return read_float(value).value_or(default_value);
}

// The Json overload returns the default as given, so a null default passes through as null.
Json float_value(const Json& value, const Json& default_value) {
  if (auto v = read_float(value)) return *v;
  return default_value;
}

// A non-integer yields the default, but an integer beyond 64 bits still throws through read_int.
std::int64_t int_value(const Json& value, std::int64_t default_value) {
  return read_int(value).value_or(default_value);
}

double clamp_float(const Json& value, double default_value) {
  const double n = float_value(value, default_value);
  return std::min(std::max(n, 0.0), 1.0);
}

// `what` only names the value in the error message. There is no default, so a missing key throws.
double strict_float(const Json& value, std::string_view what) {
  if (auto v = read_float(value)) return *v;
  throw ScenePlanValueError(std::string(what) + " is not a number: " + json_text(value));
}

std::int64_t strict_int(const Json& value, std::string_view what) {
  if (auto v = read_int(value)) return *v;
  throw ScenePlanValueError(std::string(what) + " is not an integer: " + json_text(value));
}

// Shifts the base by the value's distance from 0.5: base 0.4 with value 0.7 gives 0.4 + 0.2 = 0.6.
// A missing value reads as default_x, so a default of 0.5 leaves the base unchanged.
double anchor_relative_x(const Json& value, const Json& base_x, double default_x) {
  const double base = strict_float(base_x, "base x");
  return base + (float_value(value, default_x) - 0.5);
}

// Same shift as x, measured from the template's anchor instead of 0.5: base 0.7, anchor 0.66 and
// value 0.6 give 0.7 - 0.06 = 0.64. A missing value leaves the base unchanged.
double anchor_relative_y(const Json& value, const Json& base_y, double template_anchor_y) {
  const double base = strict_float(base_y, "base y");
  return base + (float_value(value, template_anchor_y) - template_anchor_y);
}

// The fallback parameter is ignored. A missing position_base_y gives 0.66, while a non-object
// config throws.
double template_anchor_y(const Json& template_config, double /*fallback_y*/) {
  if (!template_config.is_object()) throw ScenePlanValueError("the template configuration is not an object");
  return float_value(values::member(template_config, "position_base_y"), 0.66);
}

// =============================================================================================
// Constants
// =============================================================================================

Json safe_area_json() {
  // A new object is built from SAFE_AREA on each call, so a caller may change it freely.
  Json area = Json::object();
  area["left"] = SAFE_AREA.left;
  area["right"] = SAFE_AREA.right;
  area["top"] = SAFE_AREA.top;
  area["bottom"] = SAFE_AREA.bottom;
  return area;
}

// Copying wrapper of effect_ref.
Json effect_for_index(const EffectMap& effects, std::int64_t index) { return effect_ref(effects, index); }

// A missing index yields a reference to a shared static null instead of inserting into the map.
const Json& effect_ref(const EffectMap& effects, std::int64_t index) {
  static const Json none;
  const auto it = effects.find(index);
  return it == effects.end() ? none : it->second;
}

// =============================================================================================
// Template configuration, policy and contract
// =============================================================================================

namespace {

using values::member;
using values::object_or_empty;
using values::text_or;
using layer_values::make_room;
using layer_values::object_with_room;

constexpr std::string_view DEFAULT_TEMPLATE_ID = "canvas_plain";
constexpr std::string_view DEFAULT_LAYOUT_SLOT = "left_right_pair";
// Overflow splitting only happens for this template id together with STAGGER_PAIR_SLOT.
constexpr std::string_view ROSE_BROWN_TEMPLATE_ID = "ai_framework_rose_brown_v1";
constexpr std::string_view STAGGER_PAIR_SLOT = "rose_brown_stagger_pair";
// The layout slot that sends the split layout to the three-line bottom stack instead of the pair
// layout.
constexpr std::string_view TRIPLET_SLOT = "big_caption_triplet";
// A first line should not end with one of these particles.
constexpr std::u32string_view LINE_END_PARTICLES = U"的了着过";
// These keys make up each scene's template_policy; a key absent from the config becomes an empty
// object.
constexpr std::array<std::string_view, 5> POLICY_KEYS = {"cue_roles", "layout_policy", "order_policy",
                                                         "emphasis_policy", "overflow_policy"};
// Slot style keys a recipe passes through unchanged.
constexpr std::array<std::string_view, 13> PASS_THROUGH_STYLE_KEYS = {
    "shadow_color",      "shadow_blur_px",      "shadow_offset_x_px", "shadow_offset_y_px", "outer_glow_color",
    "outer_glow_width_px", "outer_glow_alpha",  "font_style",         "font_weight",        "letter_spacing_px",
    "word_spacing_px",   "fill_type",           "fill_gradient"};

// An absent or non-object recipe becomes the static empty object, so recipe.empty() serves as the
// "no recipe" test throughout.
const Json& recipe_of(const Json& template_config) { return object_or_empty(member(template_config, "template_recipe")); }

// The layer's type where it is text, else empty: only text can equal a type name.
std::string_view type_of(const Json& layer) {
  const Json& type = member(layer, "type");
  return type.is_string() ? std::string_view(type.get_ref<const std::string&>()) : std::string_view();
}

bool is_keyword_layer_type(std::string_view type) { return type == "keyword_text" || type == "keyword_backdrop"; }

// Only a lifecycle object whose hold_scope equals "scene" qualifies.
bool held_for_scene(const Json& layer) {
  const Json& lifecycle = member(layer, "lifecycle");
  return lifecycle.is_object() && member(lifecycle, "hold_scope") == "scene";
}

// A scene lifecycle's end: its hold, else its exit, else 0.0.
double scene_end_of(const Json& scene_lifecycle) {
  const Json& hold = member(scene_lifecycle, "scene_hold_until_seconds");
  // A present value that is not numeric throws through strict_float rather than falling back.
  if (json_truthy(hold)) return strict_float(hold, "scene_hold_until_seconds");
  const Json& exit = member(scene_lifecycle, "exit_at_seconds");
  if (json_truthy(exit)) return strict_float(exit, "exit_at_seconds");
  return 0.0;
}

// One record is shared by every layer of a scene. Hold and exit both point at the scene end, and
// keyword layers that hold longer overwrite the two seconds afterwards.
Json layer_lifecycle_record(double scene_end) {
  Json record = Json::object();
  record["enter_at"] = "cue_start";
  record["hold_until"] = "scene_end";
  record["hold_until_seconds"] = scene_end;
  record["exit_at"] = "scene_end";
  record["exit_at_seconds"] = scene_end;
  record["exit_mode"] = "scene_end";
  return record;
}

// The layer's exit keeps its entries and gains "mode" "scene_end" (an exit that is not an object
// becomes one).
void exit_at_scene_end(Json& layer) {
  Json& exit = layer["exit"];
  if (!exit.is_object()) exit = Json::object();
  exit["mode"] = "scene_end";
}

// A keyword layer held for the scene: at least until the scene end, a longer own hold kept.
void hold_keyword_layer_to_scene_end(Json& layer, double scene_end, const Json& record) {
  // A layer hold earlier than the scene end is raised to it, and a later one is kept. With a scene
  // end of 4.0, an own hold of 5.5 stays 5.5 and an own hold of 3.0 becomes 4.0.
  const double layer_end = std::max(float_value(member(layer, "hold_until_seconds"), scene_end), scene_end);
  layer["hold_until_seconds"] = layer_end;
  Json& lifecycle = layer["lifecycle"];
  if (lifecycle.is_null()) lifecycle = Json::object();
  make_room(lifecycle, 12);
  // Record keys overwrite same-named entries. Both seconds are then reset to the layer's own end,
  // so they can differ from the record's scene end.
  for (const auto& [key, value] : record.items()) lifecycle[key] = value;
  lifecycle["hold_until_seconds"] = layer_end;
  lifecycle["exit_at_seconds"] = layer_end;
  exit_at_scene_end(layer);
}

// The stack group's size, an unset (or zero) size read as `zero_as`.
std::int64_t stack_size_or(const Json& stack_group, std::int64_t zero_as) {
  const Json& size = member(stack_group, "size");
  // An explicit size that is not an integer throws. Callers choose zero_as: 1 where the size is a
  // divisor, 2 where it is a group size.
  return json_truthy(size) ? strict_int(size, "stack size") : zero_as;
}

// The plan's stack group reading, or this template's read into `storage`.
const Json& stack_group_of(const SceneInputs& inputs, Json& storage) {
  if (inputs.stack_group != nullptr) return *inputs.stack_group;
  storage = stack_group_settings(inputs.template_config);
  return storage;
}

std::string collapse_white_space(std::string_view value) { return normalize_phrase_text(Json(std::string(value))); }

// The earliest start and the latest end; of equal values the first one wins.
double min_start(const std::vector<SubtitleCue>& cues) {
  double best = cues.front().start_seconds;
  for (const auto& cue : cues) best = cue.start_seconds < best ? cue.start_seconds : best;
  return best;
}

double max_end(const std::vector<SubtitleCue>& cues) {
  double best = cues.front().end_seconds;
  for (const auto& cue : cues) best = cue.end_seconds > best ? cue.end_seconds : best;
  return best;
}

// Appends every cue index in order: cues 4 and 5 give "scene_4_5".
std::string scene_id_for(const std::vector<SubtitleCue>& cues) {
  std::string id = "scene";
  for (const auto& cue : cues) id.append("_").append(std::to_string(cue.index));
  return id;
}

// Tokens joined without separator, trimmed.
std::string joined_trimmed(const std::vector<std::string>& tokens, std::size_t begin, std::size_t end) {
  std::string joined;
  for (std::size_t i = begin; i < end; ++i) joined += tokens[i];
  return text::trim(joined);
}

}  // namespace

// Starts from the registered template and merges the override one level deep. A nested object is
// replaced, not merged: an override template_recipe replaces the whole recipe.
Json template_config_for_plan(std::string_view template_id, const Json& template_override) {
  Json config = subtitle_templates::canvas_subtitle_template(template_id);
  if (!template_override.is_object() || template_override.empty()) return config;
  // A template id that yields no object still receives the override's keys, on an empty object.
  if (!config.is_object()) config = Json::object();
  // Top-level replacement: a shared key keeps its place and takes the override's whole value.
  for (const auto& [key, value] : template_override.items()) config[key] = value;
  return config;
}

// A non-empty recipe in the config replaces the registered contract's recipe, so an override's
// recipe reaches the contract.
Json template_contract_for_config(std::string_view template_id, const Json& template_config) {
  Json contract = subtitle_templates::canvas_subtitle_template_contract(template_id);
  const Json& recipe = recipe_of(template_config);
  if (!recipe.empty()) contract["template_recipe"] = recipe;
  return contract;
}

// The bundle always holds all five keys, each an object, so readers need no presence checks.
Json template_policy_bundle(const Json& template_config) {
  Json policy = Json::object();
  for (std::string_view key : POLICY_KEYS) {
    policy[std::string(key)] = object_or_empty(member(template_config, key));
  }
  return policy;
}

// =============================================================================================
// Lifecycles of single-cue and stack scenes
// =============================================================================================

Json single_scene_lifecycle(const SubtitleCue& cue, double hold_until_seconds) {
  // The timing mode is fixed to source_timeline. hold_scope "cue" marks a single-cue record, where
  // the records of plan_stack_lifecycle carry "scene".
  Json lifecycle = plan_scene_lifecycle(cue.start_seconds, cue.end_seconds, hold_until_seconds,
                                        Json{{"mode", "source_timeline"}});
  lifecycle["hold_scope"] = "cue";
  lifecycle["cue_index"] = cue.index;
  return lifecycle;
}

// Only keyword layers already marked with hold_scope "scene" are extended; text and other layers
// keep their own times in single-cue scenes.
void apply_single_scene_lifecycle(Json& layers, const Json& scene_lifecycle) {
  const double scene_end = scene_end_of(scene_lifecycle);
  const Json record = layer_lifecycle_record(scene_end);
  for (Json& layer : layers) {
    if (!is_keyword_layer_type(type_of(layer)) || !held_for_scene(layer)) continue;
    hold_keyword_layer_to_scene_end(layer, scene_end, record);
  }
}

Json stack_scene_lifecycle(const std::vector<SubtitleCue>& scene_cues, double end_seconds) {
  return plan_stack_lifecycle(scene_cues, end_seconds);
}

// Maps each cue to its text layer by cue_index, so roles come from the slot_role that recipe slots
// set on the layer. A cue with no text layer gets the fixed role name, and where several text
// layers share a cue index the last one wins.
Json stack_composite_behavior(const std::vector<SubtitleCue>& scene_cues, const Json& layers) {
  // With fewer than two cues there is no hold and response, and the scene stores null.
  if (scene_cues.size() < 2) return nullptr;
  std::map<std::int64_t, const Json*> text_layers;
  for (const Json& layer : layers) {
    const Json& cue_index = member(layer, "cue_index");
    if (cue_index.is_null() || member(layer, "type") != "text") continue;
    text_layers[strict_int(cue_index, "cue_index")] = &layer;
  }
  auto role = [&](const SubtitleCue& cue, std::string_view fixed) -> std::string {
    const auto it = text_layers.find(cue.index);
    return it == text_layers.end() ? std::string(fixed) : json_text(member(*it->second, "slot_role"));
  };
  Json behavior = Json::object();
  if (scene_cues.size() == 3) {
    behavior["type"] = "hold_response_triplet";
    behavior["hold_cue_index"] = scene_cues[0].index;
    behavior["middle_cue_index"] = scene_cues[1].index;
    behavior["response_cue_index"] = scene_cues[2].index;
    behavior["hold_role"] = role(scene_cues[0], "hold");
    behavior["middle_role"] = role(scene_cues[1], "middle");
    behavior["response_role"] = role(scene_cues[2], "response");
    return behavior;
  }
  // Two cues and four or more share this branch: the first cue holds, the last responds, and
  // middle cues are not named.
  behavior["type"] = "hold_response";
  behavior["hold_cue_index"] = scene_cues.front().index;
  behavior["response_cue_index"] = scene_cues.back().index;
  behavior["hold_role"] = role(scene_cues.front(), "hold");
  behavior["response_role"] = role(scene_cues.back(), "response");
  return behavior;
}

// Unlike single-cue scenes, every text and background box layer is pinned to the scene end
// whatever its own hold, so all lines of the group leave together. Keyword layers are extended
// only when they are held for the scene.
void apply_stack_lifecycle(Json& layers, const Json& scene_lifecycle) {
  if (!layers.is_array() || layers.empty()) return;
  const double scene_end = scene_end_of(scene_lifecycle);
  const Json record = layer_lifecycle_record(scene_end);
  for (Json& layer : layers) {
    const std::string_view type = type_of(layer);
    if (type == "text" || type == "background_box") {
      layer["hold_until_seconds"] = scene_end;
      // The whole layer lifecycle is replaced by the shared record, not merged.
      layer["lifecycle"] = record;
      exit_at_scene_end(layer);
    } else if (is_keyword_layer_type(type) && held_for_scene(layer)) {
      hold_keyword_layer_to_scene_end(layer, scene_end, record);
    }
  }
}

// =============================================================================================
// Recipe slots
// =============================================================================================

Json recipe_slots_for_text(const Json& text, const Json& template_config, std::int64_t scene_index) {
  // Mode "cue" makes the whole trimmed text one phrase; any other mode string is passed to
  // segment_cue_phrases. Without a recipe the result is an empty array, and no slots get applied.
  const Json& recipe = recipe_of(template_config);
  if (recipe.empty()) return Json::array();
  const std::string mode = text_or(member(object_or_empty(member(recipe, "segmentation")), "mode"), "cue");
  std::vector<std::string> phrases;
  if (mode == "cue") {
    // A text that json_truthy rejects still yields one empty phrase, not none.
    phrases.push_back(text::trim(json_truthy(text) ? json_text(text) : std::string()));
  } else {
    phrases = segment_cue_phrases(text, Json(mode));
  }
  const auto count = static_cast<std::int64_t>(phrases.size());
  return subtitle_templates::plan_recipe_slots(phrases, recipe, scene_index, count);
}

// Phrase cues from template_render_cues_and_effects carry source_cue_index, and they are not
// segmented a second time.
Json recipe_slots_for_cue(const SubtitleCue& cue, const Json& template_config, std::int64_t scene_index) {
  const Json& recipe = recipe_of(template_config);
  if (recipe.empty()) return Json::array();
  // A phrase cue is one slot as it stands.
  if (cue.source_cue_index) return subtitle_templates::plan_recipe_slots({cue.text}, recipe, scene_index, 1);
  return recipe_slots_for_text(Json(cue.text), template_config, scene_index);
}

// Passes the cue texts as phrases in cue order, with the cue count as the phrase count.
Json recipe_slots_for_stack(const std::vector<SubtitleCue>& scene_cues, const Json& template_config,
                            std::int64_t scene_index) {
  const Json& recipe = recipe_of(template_config);
  if (recipe.empty()) return Json::array();
  std::vector<std::string> phrases;
  phrases.reserve(scene_cues.size());
  for (const auto& cue : scene_cues) phrases.push_back(cue.text);
  return subtitle_templates::plan_recipe_slots(phrases, recipe, scene_index,
                                               static_cast<std::int64_t>(scene_cues.size()));
}

// An explicit y wins. Without one, y is the base plus y_offset: base 0.66 with offset -0.1 gives
// 0.56. x falls back to the base x and then 0.5, and align defaults to "center".
Json recipe_layer_position(const Json& raw_position, const Json& base_position) {
  const double base_y = float_value(member(base_position, "y"), 0.66);
  Json position = Json::object();
  position["x"] = float_value(member(raw_position, "x"), float_value(member(base_position, "x"), 0.5));
  const Json& raw_y = member(raw_position, "y");
  position["y"] = raw_y.is_null() ? base_y + float_value(member(raw_position, "y_offset"), 0.0)
                                  : float_value(raw_y, base_y);
  position["align"] = text_or(member(raw_position, "align"), "center");
  return position;
}

namespace {

// The slot's style laid over `result` (an object) in place.
void merge_recipe_layer_style(Json& result, const Json& slot_style) {
  const Json& fill = member(slot_style, "fill");
  // Fill and stroke are stored as text; a value json_truthy rejects leaves the base value in
  // place.
  if (json_truthy(fill)) result["fill"] = json_text(fill);
  const Json& stroke = member(slot_style, "stroke");
  if (json_truthy(stroke)) result["stroke"] = json_text(stroke);
  const Json& size_scale = member(slot_style, "size_scale");
  if (json_truthy(size_scale)) {
    // Scales the current size: 40 px with scale 1.5 gives 60. With no size_px in the result, 48 is
    // scaled.
    const double size = float_value(member(result, "size_px"), 48.0) * float_value(size_scale, 1.0);
    // A non-finite product has no whole size: the base size stays.
    if (std::isfinite(size)) result["size_px"] = round_to_int(size);
  }
  // Pass-through keys are copied as they stand, null values included, and override the base.
  if (!slot_style.is_object()) return;
  for (std::string_view key : PASS_THROUGH_STYLE_KEYS) {
    const auto found = slot_style.find(key);
    if (found != slot_style.end()) result[std::string(key)] = *found;
  }
}

}  // namespace

// Merges into a copy of the base, where lay_recipe_slot merges into the layer's own style in
// place.
Json merged_recipe_layer_style(const Json& base_style, const Json& slot_style) {
  Json result = base_style.is_object() ? base_style : Json::object();
  merge_recipe_layer_style(result, slot_style);
  return result;
}

namespace {

// A slot's role, position and style laid on its text layer; the reveal is left to the caller.
void lay_recipe_slot(Json& layer, const Json& slot, const Json& base_position) {
  const Json& role = member(slot, "slot_role");
  if (json_truthy(role)) layer["slot_role"] = json_text(role);
  const Json& raw_position = member(slot, "position");
  if (raw_position.is_object()) {
    Json position = recipe_layer_position(raw_position, base_position);
    // Copied before the position is moved into the layer.
    Json align = position["align"];
    // A recipe position carries no bottom limit of the template.
    Json layout_safety = template_layout_safety(Json::object(), position);
    layer["position"] = std::move(position);
    layer["align"] = std::move(align);
    layer["layout_safety"] = std::move(layout_safety);
  }
  const Json& style = member(slot, "style");
  if (style.is_object()) {
    // The layer's own style is the base: merged where it stands rather than copied.
    Json& layer_style = layer["style"];
    if (!layer_style.is_object()) layer_style = Json::object();
    merge_recipe_layer_style(layer_style, style);
  }
}

using RevealsByRole = std::map<std::string, const Json*, std::less<>>;

// The slots' reveals by role, the last slot of a role winning.
RevealsByRole recipe_reveals_by_role(const Json& recipe_slots) {
  RevealsByRole reveals;
  for (const Json& slot : recipe_slots) {
    const Json& role = member(slot, "slot_role");
    const Json& reveal = member(slot, "reveal");
    // The map holds pointers into recipe_slots, which must outlive it.
    if (json_truthy(role) && reveal.is_object()) reveals[json_text(role)] = &reveal;
  }
  return reveals;
}

// The non-empty reveal of the text layer's role, or null.
const Json* role_reveal(const RevealsByRole& reveals, const Json& layer) {
  if (reveals.empty()) return nullptr;
  const Json& role = member(layer, "slot_role");
  // A string role is looked up without a copy; any other role goes through text_or.
  const auto it = role.is_string() ? reveals.find(role.get_ref<const std::string&>()) : reveals.find(text_or(role, ""));
  return it != reveals.end() && !it->second->empty() ? it->second : nullptr;
}

}  // namespace

// Pairs the n-th text layer with the n-th slot by list order. Non-text layers are skipped without
// using up a slot. Only each slot's own reveal is applied, never a reveal matched by role.
void apply_recipe_slot_intents(Json& layers, const Json& recipe_slots, const Json& base_position) {
  if (!layers.is_array() || !recipe_slots.is_array()) return;
  std::size_t slot_index = 0;
  for (Json& layer : layers) {
    // Once the slots run out, later text layers are left as they are.
    if (slot_index >= recipe_slots.size()) break;
    if (type_of(layer) != "text") continue;
    const Json& slot = recipe_slots[slot_index++];
    lay_recipe_slot(layer, slot, base_position);
    const Json& reveal = member(slot, "reveal");
    if (reveal.is_object()) layer["reveal"] = reveal;
  }
}

// Applies reveals only, matched by slot_role rather than by position, to text layers whose role
// was set before.
void apply_recipe_slot_reveals(Json& layers, const Json& recipe_slots) {
  if (!layers.is_array() || !recipe_slots.is_array()) return;
  const RevealsByRole reveals = recipe_reveals_by_role(recipe_slots);
  if (reveals.empty()) return;
  for (Json& layer : layers) {
    if (type_of(layer) != "text") continue;
    if (const Json* reveal = role_reveal(reveals, layer)) layer["reveal"] = *reveal;
  }
}

// A single pass with the same result as apply_recipe_slot_intents followed by
// apply_recipe_slot_reveals. Position and style come from slots in order; a reveal found for the
// layer's role then overrides the slot's own reveal.
void apply_recipe_slots(Json& layers, const Json& recipe_slots, const Json& base_position) {
  if (!layers.is_array() || !recipe_slots.is_array()) return;
  const RevealsByRole reveals = recipe_reveals_by_role(recipe_slots);
  std::size_t slot_index = 0;
  for (Json& layer : layers) {
    if (type_of(layer) != "text") continue;
    // The reveal the two passes would leave: the role's, else the layer's own slot's.
    const Json* reveal = nullptr;
    if (slot_index < recipe_slots.size()) {
      const Json& slot = recipe_slots[slot_index++];
      lay_recipe_slot(layer, slot, base_position);
      if (const Json& own = member(slot, "reveal"); own.is_object()) reveal = &own;
    }
    // lay_recipe_slot may just have set slot_role, so this lookup sees the new role.
    if (const Json* by_role = role_reveal(reveals, layer)) reveal = by_role;
    if (reveal != nullptr) layer["reveal"] = *reveal;
  }
}

// =============================================================================================
// Bottom-anchored pair and triplet layouts
// =============================================================================================

double text_layer_font_size_px(const Json& layer) {
  const Json& style = object_or_empty(member(layer, "style"));
  return std::max(1.0, float_value(member(style, "size_px"), 48.0));
}

// Line box height is 1.22 times the font size plus the stroke on both sides: 48 px with a 3 px
// stroke gives 58.56 + 6 = 64.56.
double text_layer_total_height_px(const Json& layer) {
  const Json& style = object_or_empty(member(layer, "style"));
  const double stroke_width = std::max(0.0, float_value(member(style, "stroke_width_px"), 0.0));
  return text_layer_font_size_px(layer) * 1.22 + stroke_width * 2.0;
}

namespace {

// Only subtitle-role text layers with an object position and style qualify, in list order. The
// pointers point into `layers`, so the array must not change size while they are held.
std::vector<Json*> subtitle_text_layers(Json& layers) {
  std::vector<Json*> found;
  if (!layers.is_array()) return found;
  for (Json& layer : layers) {
    if (type_of(layer) == "text" && text_or(member(layer, "role"), "") == "subtitle" &&
        member(layer, "position").is_object() && member(layer, "style").is_object()) {
      found.push_back(&layer);
    }
  }
  return found;
}

double base_y_of(const Json& base_position) { return float_value(member(base_position, "y"), 0.66); }

// Turns pixel coordinates into canvas fractions: x 540 on a canvas 1080 wide gives 0.5. A size
// below 1 is divided as 1.
Json fraction_position(const Json& line, double width, double height) {
  Json position = Json::object();
  position["x"] = line["x"].get<double>() / std::max(width, 1.0);
  position["y"] = line["y"].get<double>() / std::max(height, 1.0);
  position["align"] = json_text(line["align"]);
  position["vertical_anchor"] = json_text(line["vertical_anchor"]);
  return position;
}

// Works only on exactly two subtitle lines. The first becomes the upper left line and the second
// the lower right line, both placed by bottom_anchored_pair_positions and anchored at their
// bottom.
void apply_bottom_anchored_pair_layout(Json& layers, const Json& base_position, double width, double height) {
  const std::vector<Json*> lines = subtitle_text_layers(layers);
  if (lines.size() != 2) return;
  Json& upper = *lines[0];
  Json& lower = *lines[1];
  // For a positive width the inner min is 0.13 times the width, so a canvas 1080 wide gives a
  // 140.4 px margin, and narrower ones get at least 72.
  const double margin_h = std::max(72.0, std::min(0.13 * width, 0.18 * width));
  // The base y is clamped to [SAFE_AREA.top, 1] and scaled to pixels: y 0.9 on a canvas 1920 high
  // gives 1728 px.
  const double requested_bottom = std::min(std::max(base_y_of(base_position), SAFE_AREA.top), 1.0) * height;
  const double bottom_height = text_layer_total_height_px(lower);
  // The gap is at least 24 px or half the lower line's font size: a 60 px font gives 30 px.
  const double line_gap = std::max(24.0, 0.5 * text_layer_font_size_px(lower));
  const Json pair = bottom_anchored_pair_positions({.video_w = width,
                                                    .video_h = height,
                                                    .y_anchor = requested_bottom,
                                                    .margin_v = height * (1.0 - SAFE_AREA.bottom),
                                                    .margin_h = margin_h,
                                                    .h1_total = text_layer_total_height_px(upper),
                                                    .h2_total = bottom_height,
                                                    .line_gap = line_gap});
  upper["position"] = fraction_position(pair["top_line"], width, height);
  lower["position"] = fraction_position(pair["bottom_line"], width, height);
  upper["align"] = "left";
  lower["align"] = "right";
  upper["vertical_anchor"] = "bottom";
  lower["vertical_anchor"] = "bottom";
  upper["layout_anchor"] = "split_top_left_bottom";
  lower["layout_anchor"] = "split_bottom_right_bottom";
  // Both lines are flagged when the helper reports is_adjusted.
  if (pair["is_adjusted"].get<bool>()) {
    upper["layout_adjusted"] = true;
    lower["layout_adjusted"] = true;
  }
}

}  // namespace

// Dispatches on the group's layout slot: the triplet slot goes to the three-line stack, the
// stagger pair slot to the two-line layout, and any other slot leaves the layers untouched.
void apply_bottom_anchored_split_layout(Json& layers, const Json& base_position, const Json& template_config,
                                        const Json& stack_group, std::int64_t width, std::int64_t height) {
  const std::string layout_slot = text_or(member(stack_group, "layout_slot"), "");
  if (layout_slot == TRIPLET_SLOT) {
    apply_bottom_anchored_triplet_layout(layers, base_position, template_config, stack_group, width, height);
    return;
  }
  if (layout_slot != STAGGER_PAIR_SLOT) return;
  apply_bottom_anchored_pair_layout(layers, base_position, static_cast<double>(width), static_cast<double>(height));
}

// Stacks exactly three subtitle lines upward from a bottom limit, the last line lowest. Width and
// the stack group are not read.
void apply_bottom_anchored_triplet_layout(Json& layers, const Json& base_position, const Json& template_config,
                                          const Json& /*stack_group*/, std::int64_t /*width*/, std::int64_t height) {
  const std::vector<Json*> lines = subtitle_text_layers(layers);
  if (lines.size() != 3) return;
  const auto canvas_height = static_cast<double>(height);
  const double configured_bottom = float_value(member(template_config, "position_bottom_limit"), SAFE_AREA.bottom);
  const double requested_bottom = std::min(std::max(base_y_of(base_position), SAFE_AREA.top), SAFE_AREA.bottom);
  // The bottom limit is the smallest of three values: the requested y clamped to the safe area,
  // the template's position_bottom_limit, and SAFE_AREA.bottom.
  double bottom_limit = requested_bottom;
  if (configured_bottom < bottom_limit) bottom_limit = configured_bottom;
  if (SAFE_AREA.bottom < bottom_limit) bottom_limit = SAFE_AREA.bottom;
  // The gap is 1.2% of the height, capped at 28% of the last line's font size and never below 10
  // px. A canvas 1920 high with a 48 px font gives min(23.04, 13.44) = 13.44.
  const double gap = std::max(10.0, std::min(0.012 * canvas_height, 0.28 * text_layer_font_size_px(*lines.back())));
  double current_bottom = bottom_limit * canvas_height;
  // Walks from the last line up. Each line's bottom sits on current_bottom, which then rises by
  // that line's height plus the gap.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    Json& layer = **it;
    const Json old_position = member(layer, "position");
    std::string align = "center";
    // The old position's align is kept first, then the layer's own align, else "center".
    if (json_truthy(member(old_position, "align"))) {
      align = json_text(member(old_position, "align"));
    } else if (json_truthy(member(layer, "align"))) {
      align = json_text(member(layer, "align"));
    }
    Json position = Json::object();
    position["x"] = float_value(member(old_position, "x"), 0.5);
    position["y"] = current_bottom / std::max(canvas_height, 1.0);
    position["align"] = align;
    position["vertical_anchor"] = "bottom";
    layer["position"] = std::move(position);
    layer["align"] = align;
    layer["vertical_anchor"] = "bottom";
    layer["layout_anchor"] = "triplet_bottom_stack";
    layer["layout_safety"] = Json{{"bottom", bottom_limit}};
    current_bottom -= text_layer_total_height_px(layer) + gap;
  }
}

// =============================================================================================
// Stack scenes
// =============================================================================================

std::vector<std::int64_t> stack_group_size_pattern(const Json& stack_group) {
  std::vector<std::int64_t> sizes;
  const Json& raw = member(stack_group, "size_pattern");
  if (!raw.is_array()) return sizes;
  for (const Json& element : raw) {
    const std::int64_t size = int_value(element, 0);
    if (size >= 1 && size <= 4) sizes.push_back(size);
  }
  return sizes;
}

// Ids are renamed in a first pass and references rewritten in a second, so a reference to a layer
// later in the list is also updated. References to ids that were not renamed stay as they are.
void suffix_layer_ids(Json& layers, std::string_view suffix) {
  if (!layers.is_array()) return;
  std::map<std::string, std::string> id_map;
  for (Json& layer : layers) {
    const Json& raw = member(layer, "id");
    if (!json_truthy(raw)) continue;
    const std::string old_id = json_text(raw);
    std::string new_id = old_id + "_" + std::string(suffix);
    // Layers sharing an old id all map to the same new id.
    id_map[old_id] = new_id;
    layer["id"] = std::move(new_id);
  }
  for (Json& layer : layers) {
    for (const char* key : {"target_layer_id", "target_text_layer_id"}) {
      const auto it = id_map.find(text_or(member(layer, key), ""));
      if (it != id_map.end()) layer[key] = it->second;
    }
  }
}

// Builds one scene from consecutive cues. Each cue gets a text layer held to the group's end plus
// its companion layers. Recipe slots, stack lifecycle, split layout, safety and keyword
// constraints then run in that order; the split layout reads the aligns and positions the slots
// have set.
Json stack_scene_for_cues(const std::vector<SubtitleCue>& scene_cues, std::int64_t cue_offset,
                          const EffectMap& effect_by_index, const SceneInputs& inputs) {
  if (scene_cues.empty()) throw std::invalid_argument("a stack scene needs at least one cue");
  const Json& config = inputs.template_config;
  const double start = min_start(scene_cues);
  const double end = max_end(scene_cues);
  Json layers = Json::array();
  for (std::size_t n = 0; n < scene_cues.size(); ++n) {
    const SubtitleCue& cue = scene_cues[n];
    const std::int64_t offset = cue_offset + static_cast<std::int64_t>(n);
    Json fallback_effect;
    // The returned reference may point into fallback_effect, which lives through this loop
    // iteration.
    const Json& effect = safe_effect_for_cue(cue, effect_ref(effect_by_index, cue.index), config, fallback_effect);
    // Every line of the group holds at least until the group's end.
    Json text_layer = text_layer_for_cue(cue, offset, inputs.style, inputs.base_position, effect, config,
                                         inputs.template_policy, end, inputs.line_readings);
    for (Json& layer : layers_for_text(cue, std::move(text_layer), inputs.style, effect, config)) layers.push_back(std::move(layer));
  }
  Json cue_indices = Json::array();
  for (const auto& cue : scene_cues) cue_indices.push_back(cue.index);
  Json stack_group_storage;
  const Json& stack_group = stack_group_of(inputs, stack_group_storage);
  Json lifecycle = stack_scene_lifecycle(scene_cues, end);
  // The recipe's scene index is the group number: offset 6 with size 2 gives index 3. An unset,
  // zero or negative size is raised to 1.
  const std::int64_t divisor = std::max<std::int64_t>(stack_size_or(stack_group, 1), 1);
  Json recipe_slots = recipe_slots_for_stack(scene_cues, config, values::floor_div(cue_offset, divisor));

  apply_recipe_slots(layers, recipe_slots, inputs.base_position);
  apply_stack_lifecycle(layers, lifecycle);
  apply_bottom_anchored_split_layout(layers, inputs.base_position, config, stack_group, inputs.canvas_width,
                                     inputs.canvas_height);
  apply_scene_layout_safety(layers, static_cast<double>(inputs.canvas_width), static_cast<double>(inputs.canvas_height));
  apply_stage_keyword_layout_constraints(layers);

  const std::size_t count = scene_cues.size();
  Json scene = object_with_room(16);
  scene["id"] = scene_id_for(scene_cues);
  // The role follows the cue count, so four cues fall under "stack_group" while their lifecycle
  // type says "hold_response".
  scene["scene_role"] = count == 2 ? "hold_response_pair" : count == 3 ? "hold_response_triplet" : "stack_group";
  scene["start_seconds"] = start;
  scene["end_seconds"] = end;
  scene["cue_indices"] = std::move(cue_indices);
  scene["template_policy"] = inputs.template_policy;
  scene["recipe_slots"] = std::move(recipe_slots);
  scene["layout"] = Json{{"type", "stack"}, {"slot", text_or(member(stack_group, "layout_slot"), DEFAULT_LAYOUT_SLOT)}};
  // A one-cue stack stores null as its lifecycle, though its layers were still pinned by it.
  scene["lifecycle"] = count >= 2 ? std::move(lifecycle) : Json();
  scene["composite_behavior"] = stack_composite_behavior(scene_cues, layers);
  scene["layers"] = std::move(layers);
  return scene;
}

// =============================================================================================
// Single-cue overflow split scenes
// =============================================================================================

std::vector<std::string> split_text_into_balanced_jieba_pair(std::string_view value) {
  // Tries every cut between tokens and keeps the one whose halves have the closest weighted
  // widths. It adds 4 when the right half starts with an unfriendly character and 8 when the left
  // half ends with a particle; among equal scores the first cut wins. Halves of 5 and 3 units
  // score 2, or 10 with a particle at the cut.
  const std::string normalized = collapse_white_space(value);
  const std::u32string chars = text::decode_utf8(normalized);
  // A single character is returned whole, and an empty text yields no parts.
  if (chars.size() <= 1) {
    if (chars.empty()) return {};
    return {normalized};
  }
  std::vector<std::string> tokens;
  for (std::string& token : jieba_cut(normalized)) {
    if (!text::is_blank(token)) tokens.push_back(std::move(token));
  }
  // One token or none falls back to cuts between single characters, so a text with no word breaks
  // can still be split.
  if (tokens.size() <= 1) {
    tokens.clear();
    for (char32_t cp : chars) tokens.push_back(text::encode_utf8(std::u32string(1, cp)));
  }
  std::vector<std::string> best_parts;
  double best_score = 0.0;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    std::string left = joined_trimmed(tokens, 0, i);
    std::string right = joined_trimmed(tokens, i, tokens.size());
    if (left.empty() || right.empty()) continue;
    double score = std::fabs(weighted_text_units(left) - weighted_text_units(right));
    const std::u32string left_chars = text::decode_utf8(left);
    const std::u32string right_chars = text::decode_utf8(right);
    if (UNFRIENDLY_SPLIT_STARTS.find(right_chars.front()) != std::u32string_view::npos) score += 4.0;
    if (LINE_END_PARTICLES.find(left_chars.back()) != std::u32string_view::npos) score += 8.0;
    if (best_parts.empty() || score < best_score) {
      best_parts = {std::move(left), std::move(right)};
      best_score = score;
    }
  }
  return best_parts;
}

namespace {

std::optional<std::vector<std::string>> overflow_split_parts(const Json& text_layer, const Json& template_config,
                                                             const Json& stack_group, std::int64_t width,
                                                             std::int64_t height);

}  // namespace

// Reads the template's own stack group rather than a plan-wide one.
std::optional<std::vector<std::string>> rose_brown_single_cue_overflow_split_parts(const Json& text_layer,
                                                                                  const Json& template_config,
                                                                                  std::int64_t width,
                                                                                  std::int64_t height) {
  return overflow_split_parts(text_layer, template_config, stack_group_settings(template_config), width, height);
}

namespace {

// Splits only for the rose-brown template with the stagger pair slot. The split happens only when
// the estimated width, weighted units times font size plus both strokes, exceeds the safe width:
// 14 units at 48 px is 672 px.
std::optional<std::vector<std::string>> overflow_split_parts(const Json& text_layer, const Json& template_config,
                                                             const Json& stack_group, std::int64_t width,
                                                             std::int64_t height) {
  if (text_or(member(template_config, "template_id"), "") != ROSE_BROWN_TEMPLATE_ID) return std::nullopt;
  if (text_or(member(stack_group, "layout_slot"), "") != STAGGER_PAIR_SLOT) return std::nullopt;
  const std::string text = collapse_white_space(text_or(member(text_layer, "text"), ""));
  if (text.empty()) return std::nullopt;
  const Json& style = object_or_empty(member(text_layer, "style"));
  const double font_size = std::max(1.0, float_value(member(style, "size_px"), 48.0));
  const double stroke_width = std::max(0.0, float_value(member(style, "stroke_width_px"), 0.0));
  const double text_width = weighted_text_units(text) * font_size + stroke_width * 2.0;
  const Box bounds = safe_bounds(static_cast<double>(width), static_cast<double>(height), safe_area_json(),
                                 layer_safe_bottom(text_layer));
  // At least 1 px, so an inverted or empty safe box still gives a width to compare.
  const double available_width = std::max(1.0, bounds.right - bounds.left);
  if (text_width <= available_width) return std::nullopt;
  std::vector<std::string> parts = split_text_into_balanced_jieba_pair(text);
  // Anything other than exactly two parts means no split.
  if (parts.size() != 2) return std::nullopt;
  return parts;
}

}  // namespace

// Turns one cue that is too wide into a two-line stack scene. Both parts share the cue's index and
// times, take slot offsets from start_slot on, and get suffixed layer ids so the two parts' ids
// stay apart.
Json single_cue_overflow_stack_scene(const SubtitleCue& cue, std::int64_t cue_offset,
                                     const std::vector<std::string>& split_parts, const Json& effect,
                                     const SceneInputs& inputs, double hold_until_seconds) {
  const Json& config = inputs.template_config;
  Json stack_group_storage;
  const Json& stack_group = stack_group_of(inputs, stack_group_storage);
  const std::int64_t start_slot = int_value(member(stack_group, "start_slot"), 1);
  Json layers = Json::array();
  std::vector<SubtitleCue> part_cues;
  // At most two parts are used; any further parts are ignored.
  const std::size_t part_count = std::min<std::size_t>(split_parts.size(), 2);
  for (std::size_t local = 0; local < part_count; ++local) {
    SubtitleCue part_cue{.index = cue.index, .start_seconds = cue.start_seconds, .end_seconds = cue.end_seconds,
                         .text = split_parts[local]};
    Json text_layer = text_layer_for_cue(part_cue, start_slot + static_cast<std::int64_t>(local), inputs.style,
                                         inputs.base_position, effect, config, inputs.template_policy,
                                         hold_until_seconds, inputs.line_readings);
    Json part_layers = layers_for_text(part_cue, std::move(text_layer), inputs.style, effect, config);
    suffix_layer_ids(part_layers, "overflow_split_" + std::to_string(local + 1));
    for (Json& layer : part_layers) layers.push_back(std::move(layer));
    part_cues.push_back(std::move(part_cue));
  }
  // Unlike a stack record, hold_scope is "cue" and both times are the cue's hold, which
  // apply_stack_lifecycle then writes onto every text and box layer.
  Json lifecycle = Json::object();
  lifecycle["type"] = "single_cue_overflow_stack";
  lifecycle["hold_scope"] = "cue";
  lifecycle["cue_index"] = cue.index;
  lifecycle["scene_hold_until_seconds"] = hold_until_seconds;
  lifecycle["exit_at_seconds"] = hold_until_seconds;

  const std::int64_t divisor = std::max<std::int64_t>(stack_size_or(stack_group, 1), 1);
  // The recipe index is the stack group number of the cue offset, as in stack_scene_for_cues.
  const Json recipe_slots = recipe_slots_for_stack(part_cues, config, values::floor_div(cue_offset, divisor));
  apply_recipe_slots(layers, recipe_slots, inputs.base_position);
  apply_stack_lifecycle(layers, lifecycle);
  apply_bottom_anchored_split_layout(layers, inputs.base_position, config, stack_group, inputs.canvas_width,
                                     inputs.canvas_height);
  apply_scene_layout_safety(layers, static_cast<double>(inputs.canvas_width), static_cast<double>(inputs.canvas_height));
  apply_stage_keyword_layout_constraints(layers);

  Json parts = Json::array();
  for (std::size_t i = 0; i < part_count; ++i) parts.push_back(split_parts[i]);
  Json scene = object_with_room(16);
  scene["id"] = "scene_" + std::to_string(cue.index) + "_overflow_split";
  scene["scene_role"] = "single_cue_overflow_stagger_pair";
  scene["start_seconds"] = cue.start_seconds;
  // The scene end covers a hold that runs past the cue's end.
  scene["end_seconds"] = std::max(cue.end_seconds, hold_until_seconds);
  scene["cue_indices"] = Json::array({cue.index});
  scene["template_policy"] = inputs.template_policy;
  scene["layout"] = Json{{"type", "stack"},
                         {"slot", text_or(member(stack_group, "layout_slot"), DEFAULT_LAYOUT_SLOT)},
                         {"reason", "single_cue_overflow"}};
  scene["lifecycle"] = std::move(lifecycle);
  scene["composite_behavior"] =
      Json{{"type", "single_cue_overflow_split"}, {"cue_index", cue.index}, {"split_parts", std::move(parts)}};
  scene["layers"] = std::move(layers);
  return scene;
}

// =============================================================================================
// Single-cue scenes
// =============================================================================================

Json scene_for_cue(const SubtitleCue& cue, std::int64_t cue_offset, const std::vector<SubtitleCue>& cues,
                   const Json& effect_entry, const SceneInputs& inputs, std::optional<std::int64_t> cue_place) {
  // Works out how long the cue's line holds and builds its text layer. A line too wide for the
  // safe area is handed to the overflow split; otherwise the cue's slots are laid on by order and
  // a cue-scoped lifecycle and the layout constraints follow.
  const Json& config = inputs.template_config;
  Json fallback_effect;
  const Json& effect = safe_effect_for_cue(cue, effect_entry, config, fallback_effect);
  const auto count = static_cast<std::int64_t>(cues.size());
  // Neighbours and the stack hold go by where the cue sits in the list, which differs from the
  // offset only under source-cue grouping.
  const std::int64_t place = cue_place.value_or(cue_offset);
  // Neighbours are read from `cues`, the full render list, so `place` must index that list.
  const SubtitleCue* next_cue = place + 1 < count ? &cues[static_cast<std::size_t>(place + 1)] : nullptr;
  const SubtitleCue* next_next_cue = place + 2 < count ? &cues[static_cast<std::size_t>(place + 2)] : nullptr;

  double hold_until = cue.end_seconds;
  Json stack_group_storage;
  const Json& stack_group = stack_group_of(inputs, stack_group_storage);
  const std::int64_t stack_start_slot = int_value(member(stack_group, "start_slot"), 1);
  const std::int64_t stack_size = stack_size_or(stack_group, 2);
  const Json& raw_cycle = member(stack_group, "cycle_size");
  const std::int64_t stack_cycle_size = json_truthy(raw_cycle) ? strict_int(raw_cycle, "cycle size") : 4;
  // The stack's first line stays until the cue two places later enters.
  if (uses_stack_group(config) &&
      values::floor_mod(place, std::max<std::int64_t>(stack_cycle_size, 1)) == stack_start_slot &&
      place + stack_size < count && next_next_cue != nullptr) {
    // With cycle 4, start slot 1 and size 2, place 5 (5 mod 4 = 1) holds until the cue at place 7
    // starts, if place 7 exists.
    hold_until = next_next_cue->start_seconds;
  }
  // framework_line_hold_until then receives the next cue and the effect and may set a different
  // hold.
  hold_until = framework_line_hold_until(cue, next_cue, hold_until, effect, config);

  Json text_layer = text_layer_for_cue(cue, cue_offset, inputs.style, inputs.base_position, effect, config,
                                       inputs.template_policy, hold_until, inputs.line_readings);
  // The check runs on the finished text layer, so it measures the layer's own text and style.
  const auto split_parts =
      overflow_split_parts(text_layer, config, stack_group, inputs.canvas_width, inputs.canvas_height);
  if (split_parts && !split_parts->empty()) {
    return single_cue_overflow_stack_scene(cue, cue_offset, *split_parts, effect, inputs, hold_until);
  }

  Json layers = layers_for_text(cue, std::move(text_layer), inputs.style, effect, config);
  Json recipe_slots = recipe_slots_for_cue(cue, config, cue_offset);
  // Single-cue scenes take positions, styles and own reveals from their slots, not role reveals.
  apply_recipe_slot_intents(layers, recipe_slots, inputs.base_position);
  Json lifecycle = single_scene_lifecycle(cue, hold_until);
  apply_single_scene_lifecycle(layers, lifecycle);
  apply_scene_layout_safety(layers, static_cast<double>(inputs.canvas_width), static_cast<double>(inputs.canvas_height));
  apply_stage_keyword_layout_constraints(layers);

  Json scene = object_with_room(16);
  scene["id"] = "scene_" + std::to_string(cue.index);
  scene["scene_role"] = slot_role(config, cue_offset);
  scene["start_seconds"] = cue.start_seconds;
  scene["end_seconds"] = std::max(cue.end_seconds, hold_until);
  scene["cue_indices"] = Json::array({cue.index});
  scene["recipe_slots"] = std::move(recipe_slots);
  scene["template_policy"] = inputs.template_policy;
  scene["lifecycle"] = std::move(lifecycle);
  scene["layers"] = std::move(layers);
  return scene;
}

// =============================================================================================
// Phrase render cues and phrase timelines
// =============================================================================================

std::vector<double> weighted_phrase_durations(const std::vector<std::string>& parts, double duration_seconds) {
  if (parts.empty()) return {};
  // A zero or negative duration becomes 1 ms, so shares are positive.
  const double duration = std::max(duration_seconds, 0.001);
  std::vector<double> weights;
  double weight_sum = 0.0;
  for (const auto& part : parts) {
    // Each phrase weighs at least 1 unit, so a phrase with no width still gets time.
    weights.push_back(std::max(weighted_text_units(part), 1.0));
    weight_sum += weights.back();
  }
  const double total = std::max(weight_sum, 1.0);
  if (parts.size() == 1) return {duration};
  const double min_duration = std::min(0.12, duration / static_cast<double>(std::max<std::size_t>(parts.size(), 1)));
  std::vector<double> lifted;
  double lifted_sum = 0.0;
  for (double weight : weights) {
    const double share = duration * weight / total;
    lifted.push_back(share < min_duration ? min_duration : share);
    lifted_sum += lifted.back();
  }
  std::vector<double> durations;
  for (double share : lifted) durations.push_back(duration * share / lifted_sum);
  return durations;
}

std::vector<std::pair<double, double>> phrase_timeline_ranges(const std::vector<std::string>& parts,
                                                              double start_seconds, double end_seconds,
                                                              std::string_view mode) {
  const std::vector<double> durations = weighted_phrase_durations(parts, end_seconds - start_seconds);
  // Any other mode string, or hold_first_response with other than two phrases, is laid out
  // sequentially.
  if (mode == "hold_first_response" && parts.size() == 2) {
    // The first phrase holds for the whole cue; the second enters after the first one's share.
    const double response_start = std::min(end_seconds, start_seconds + durations.front());
    return {{start_seconds, end_seconds}, {response_start, end_seconds}};
  }
  std::vector<std::pair<double, double>> ranges;
  double cursor = start_seconds;
  for (double duration : durations) {
    const double phrase_end = std::min(end_seconds, cursor + duration);
    ranges.emplace_back(cursor, phrase_end);
    cursor = phrase_end;
  }
  if (!ranges.empty()) ranges.back().second = end_seconds;
  return ranges;
}

// The same cut search as split_text_into_balanced_jieba_pair without the start and particle
// penalties. The result is empty for fewer than two tokens or when no cut leaves both sides
// non-empty.
std::vector<std::string> balanced_token_split(const std::vector<std::string>& tokens) {
  if (tokens.size() < 2) return {};
  std::vector<std::string> best;
  double best_score = 0.0;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    std::string left = joined_trimmed(tokens, 0, i);
    std::string right = joined_trimmed(tokens, i, tokens.size());
    if (left.empty() || right.empty()) continue;
    const double score = std::fabs(weighted_text_units(left) - weighted_text_units(right));
    if (best.empty() || score < best_score) {
      best = {std::move(left), std::move(right)};
      best_score = score;
    }
  }
  return best;
}

// Looks for three parts: a short tail of the last one to three tokens, longest tried first, and
// the rest balanced in two. At least three tokens are needed, and k never exceeds count - 2, so
// the head keeps two tokens for balanced_token_split; five tokens try k = 3, 2, 1.
std::vector<std::string> split_center_tail_from_text(std::string_view text, double max_tail_units) {
  std::vector<std::string> tokens;
  for (const std::string& token : jieba_cut(text)) {
    std::string word = text::trim(token);
    if (!word.empty()) tokens.push_back(std::move(word));
  }
  if (tokens.size() < 3) return {};
  const std::size_t count = tokens.size();
  for (std::size_t k = std::min<std::size_t>(count - 2, 3); k >= 1; --k) {
    const std::string tail = joined_trimmed(tokens, count - k, count);
    const std::vector<std::string> head(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(k));
    if (tail.empty() || joined_trimmed(head, 0, head.size()).empty()) continue;
    // A tail wider than max_tail_units is rejected, and the next shorter tail is tried.
    if (weighted_text_units(tail) > max_tail_units) continue;
    const std::vector<std::string> split = balanced_token_split(head);
    if (split.size() == 2) return {split[0], split[1], tail};
  }
  return {};
}

// A two-phrase segmentation becomes a head-and-tail split only when center_tail is enabled and the
// whole text weighs at least min_total_units (default 9), with a tail of at most max_units
// (default 5). Otherwise, or when no split is found, the given parts stand.
std::vector<std::string> recipe_center_tail_parts(const std::vector<std::string>& parts, std::string_view text,
                                                  const Json& recipe) {
  const Json& center_tail = object_or_empty(member(object_or_empty(member(recipe, "segmentation")), "center_tail"));
  if (!json_truthy(member(center_tail, "enabled"))) return parts;
  if (parts.size() != 2) return parts;
  const double max_tail_units = float_value(member(center_tail, "max_units"), 5.0);
  const double min_total_units = float_value(member(center_tail, "min_total_units"), 9.0);
  if (weighted_text_units(text) < min_total_units) return parts;
  std::vector<std::string> split = split_center_tail_from_text(text, max_tail_units);
  return split.empty() ? parts : split;
}

// The phrase gets a copy of the cue's effect only when some highlight term occurs in its text,
// with the terms narrowed to those found. Terms "ab" and "cd" over the phrase "xab" keep only
// "ab"; a phrase with no matching term gets no entry.
void copy_effect_to_phrase(EffectMap& phrase_effects, std::int64_t phrase_index, std::string_view phrase_text,
                           const Json& source_effect) {
  if (!source_effect.is_object()) return;
  Json terms = Json::array();
  const Json& raw_terms = member(source_effect, "highlight_terms");
  if (raw_terms.is_array()) {
    for (const Json& item : raw_terms) {
      const std::string term = text_or(item, "");
      if (!term.empty() && phrase_text.find(term) != std::string_view::npos) terms.push_back(term);
    }
  }
  if (terms.empty()) return;
  Json entry = source_effect;
  entry["highlight_terms"] = std::move(terms);
  phrase_effects[phrase_index] = std::move(entry);
}

// Splits each cue into phrase cues, each keeping its source cue index. Multi-phrase cues take
// times from phrase_timeline_ranges rounded to milliseconds. Without a phrase timeline in the
// recipe, the input comes back unchanged.
std::pair<std::vector<SubtitleCue>, EffectMap> template_render_cues_and_effects(
    const std::vector<SubtitleCue>& cues, const EffectMap& effect_by_index, const Json& template_config) {
  const Json& recipe = recipe_of(template_config);
  if (!subtitle_templates::recipe_uses_phrase_timeline(recipe)) return {cues, effect_by_index};
  const std::string segmentation_mode =
      text_or(member(object_or_empty(member(recipe, "segmentation")), "mode"), PHRASE_FIRST_MODE);
  const Json& timeline = object_or_empty(member(object_or_empty(member(recipe, "timing")), "phrase_timeline"));
  const std::string timeline_mode = text_or(member(timeline, "mode"), "sequential");

  std::vector<SubtitleCue> phrase_cues;
  EffectMap phrase_effects;
  // Phrase indices count from 1 across the whole list and replace cue indices, so effects are
  // keyed anew into phrase_effects.
  int phrase_index = 1;
  for (const SubtitleCue& cue : cues) {
    std::vector<std::string> phrases = segment_cue_phrases(Json(cue.text), Json(segmentation_mode));
    phrases = recipe_center_tail_parts(phrases, cue.text, recipe);
    const Json& source_effect = effect_ref(effect_by_index, cue.index);
    if (phrases.size() <= 1) {
      // Kept whole: the cue's own text and exact times.
      phrase_cues.push_back({.index = phrase_index, .start_seconds = cue.start_seconds,
                             .end_seconds = cue.end_seconds, .text = cue.text, .source_cue_index = cue.index});
      copy_effect_to_phrase(phrase_effects, phrase_index, cue.text, source_effect);
      ++phrase_index;
      continue;
    }
    const auto ranges = phrase_timeline_ranges(phrases, cue.start_seconds, cue.end_seconds, timeline_mode);
    for (std::size_t i = 0; i < phrases.size() && i < ranges.size(); ++i) {
      phrase_cues.push_back({.index = phrase_index, .start_seconds = round_to(ranges[i].first, 3),
                             .end_seconds = round_to(ranges[i].second, 3), .text = phrases[i],
                             .source_cue_index = cue.index});
      copy_effect_to_phrase(phrase_effects, phrase_index, phrases[i], source_effect);
      ++phrase_index;
    }
  }
  // Reached only with no input cues, since each cue yields at least one phrase cue.
  if (phrase_cues.empty()) return {cues, std::move(phrase_effects)};
  return {std::move(phrase_cues), std::move(phrase_effects)};
}

// =============================================================================================
// Scene overlap policy
// =============================================================================================

bool template_allows_scene_overlap(const Json& template_config) {
  const Json& timing = object_or_empty(member(recipe_of(template_config), "timing"));
  const Json& scene_lifecycle = object_or_empty(member(timing, "scene_lifecycle"));
  if (scene_lifecycle.contains("allow_scene_overlap")) return json_truthy(scene_lifecycle["allow_scene_overlap"]);
  if (timing.contains("allow_scene_overlap")) return json_truthy(timing["allow_scene_overlap"]);
  return true;
}

namespace {

// Lowers `object[key]` to `clip` when it reads as a later time; an absent key stays absent.
void lower_to(Json& object, const char* key, double clip) {
  // A non-numeric value also reads as `clip` and is kept.
  if (float_value(member(object, key), clip) > clip) object[key] = clip;
}

// A scene without layers is not a text scene; malformed layers throw rather than being skipped.
bool is_text_scene(const Json& scene) {
  const Json& layers = member(scene, "layers");
  if (layers.is_null()) return false;
  if (!layers.is_array()) throw std::invalid_argument("a scene's layers are not a list");
  for (const Json& layer : layers) {
    if (!layer.is_object()) throw std::invalid_argument("a scene layer is not an object");
    if (type_of(layer) == "text") return true;
  }
  return false;
}

}  // namespace

// Lowers every end, hold and exit time of the scene and its layers to the clip time and never
// raises one: a scene ending at 8 clipped to 6 ends at 6, and a layer held until 5 stays at 5. A
// missing or non-numeric scene end becomes the clip time.
void clip_scene_end(Json& scene, double end_seconds) {
  const double clip = end_seconds;
  scene["end_seconds"] = std::min(float_value(member(scene, "end_seconds"), clip), clip);
  if (member(scene, "lifecycle").is_object()) {
    // Checked through member first, so indexing does not create an absent lifecycle.
    Json& lifecycle = scene["lifecycle"];
    lower_to(lifecycle, "scene_hold_until_seconds", clip);
    lower_to(lifecycle, "exit_at_seconds", clip);
  }
  if (!member(scene, "layers").is_array()) return;
  for (Json& layer : scene["layers"]) {
    if (!layer.is_object()) continue;
    lower_to(layer, "end_seconds", clip);
    lower_to(layer, "hold_until_seconds", clip);
    if (member(layer, "lifecycle").is_object()) {
      lower_to(layer["lifecycle"], "hold_until_seconds", clip);
      lower_to(layer["lifecycle"], "exit_at_seconds", clip);
    }
  }
}

// Only text scenes take part. Each is clipped to the start of the next text scene in list order,
// which is not sorted here; non-text scenes in between are neither clipped nor used as a limit.
void apply_scene_overlap_policy(Json& scenes, const Json& template_config) {
  if (template_allows_scene_overlap(template_config) || !scenes.is_array()) return;
  std::vector<std::size_t> text_scenes;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    if (is_text_scene(scenes[i])) text_scenes.push_back(i);
  }
  for (std::size_t k = 0; k + 1 < text_scenes.size(); ++k) {
    Json& earlier = scenes[text_scenes[k]];
    // A missing start reads as 0, which clips the earlier scene to 0.
    const double next_start = float_value(member(scenes[text_scenes[k + 1]], "start_seconds"), 0.0);
    if (float_value(member(earlier, "end_seconds"), 0.0) > next_start) clip_scene_end(earlier, next_start);
  }
}

// =============================================================================================
// Scene grouping
// =============================================================================================

bool uses_recipe_source_grouping(const Json& template_config) {
  // Source grouping applies only when the recipe's grouping mode is exactly "source_cue".
  const Json& grouping = object_or_empty(member(recipe_of(template_config), "grouping"));
  return text_or(member(grouping, "mode"), "") == "source_cue";
}

// Consecutive cues sharing a source cue index, or their own index when they have none, form a
// group. A key that returns after a different one starts a new group: keys 1, 1, 2, 1 give [1, 1],
// [2], [1].
std::vector<std::vector<SubtitleCue>> source_cue_groups(const std::vector<SubtitleCue>& cues) {
  std::vector<std::vector<SubtitleCue>> groups;
  std::optional<int> open_key;
  for (const SubtitleCue& cue : cues) {
    const int key = cue.source_cue_index.value_or(cue.index);
    if (!open_key || *open_key != key) groups.emplace_back();
    groups.back().push_back(cue);
    open_key = key;
  }
  return groups;
}

// Within each group, cues are taken in pairs as two-cue stack scenes, and an odd last cue becomes
// a single-cue scene. Pair offsets run 0, 2, 4 over the whole list while single offsets count 0,
// 1, 2 apart; cue_place gives the single cue's real place in `cues` for its neighbours.
Json recipe_grouped_scenes_for_cues(const std::vector<SubtitleCue>& cues, const EffectMap& effect_by_index,
                                    const SceneInputs& inputs) {
  Json scenes = Json::array();
  std::int64_t pair_counter = 0;
  std::int64_t single_counter = 0;
  std::int64_t group_start = 0;
  for (const auto& group : source_cue_groups(cues)) {
    std::size_t l = 0;
    while (l < group.size()) {
      if (group.size() - l >= 2) {
        scenes.push_back(stack_scene_for_cues({group[l], group[l + 1]}, 2 * pair_counter, effect_by_index, inputs));
        ++pair_counter;
        l += 2;
      } else {
        const SubtitleCue& cue = group[l];
        scenes.push_back(scene_for_cue(cue, single_counter, cues, effect_ref(effect_by_index, cue.index), inputs,
                                       group_start + static_cast<std::int64_t>(l)));
        ++single_counter;
        l += 1;
      }
    }
    group_start += static_cast<std::int64_t>(group.size());
  }
  return scenes;
}

namespace {

// Copies `count` cues from `first`; the caller keeps first + count within the list.
std::vector<SubtitleCue> cue_run(const std::vector<SubtitleCue>& cues, std::int64_t first, std::int64_t count) {
  const auto begin = cues.begin() + first;
  return {begin, begin + count};
}

// Stacks cut by the repeating size pattern; a group that does not fit becomes single-cue scenes.
Json pattern_walk(const std::vector<SubtitleCue>& cues, const std::vector<std::int64_t>& pattern,
                  const EffectMap& effects, const SceneInputs& inputs) {
  Json scenes = Json::array();
  const auto count = static_cast<std::int64_t>(cues.size());
  std::size_t p = 0;
  std::int64_t o = 0;
  while (o < count) {
    // The pattern repeats: [2, 3] over 8 cues gives stacks of 2, 3 and 2, then one single-cue
    // scene because the next 3 does not fit. An entry of 1 gives a single-cue scene and still
    // moves on to the next entry.
    const std::int64_t g = pattern[p % pattern.size()];
    ++p;
    if (g > 1 && o + g <= count) {
      scenes.push_back(stack_scene_for_cues(cue_run(cues, o, g), o, effects, inputs));
      o += g;
    } else {
      const SubtitleCue& cue = cues[static_cast<std::size_t>(o)];
      scenes.push_back(scene_for_cue(cue, o, cues, effect_ref(effects, cue.index), inputs));
      o += 1;
    }
  }
  return scenes;
}

// Stacks where the offset reaches the start slot of each cycle.
Json cycle_walk(const std::vector<SubtitleCue>& cues, const Json& stack_group, const EffectMap& effects,
                const SceneInputs& inputs) {
  // With cycle 4, start slot 1 and size 2 over 6 cues: 0 is single, 1 and 2 form a stack, and 3, 4
  // and 5 are single, 5 because its stack would run past the end. A start slot outside [0, cycle)
  // never matches.
  const std::int64_t start_slot = int_value(member(stack_group, "start_slot"), 1);
  const std::int64_t size = stack_size_or(stack_group, 2);
  const Json& raw_cycle = member(stack_group, "cycle_size");
  const std::int64_t cycle = std::max<std::int64_t>(json_truthy(raw_cycle) ? strict_int(raw_cycle, "cycle size") : 4, 1);
  Json scenes = Json::array();
  const auto count = static_cast<std::int64_t>(cues.size());
  std::int64_t o = 0;
  while (o < count) {
    // A size below one would walk backwards: such a template gets single-cue scenes.
    if (size >= 1 && values::floor_mod(o, cycle) == start_slot && o + size - 1 < count) {
      scenes.push_back(stack_scene_for_cues(cue_run(cues, o, size), o, effects, inputs));
      o += size;
    } else {
      const SubtitleCue& cue = cues[static_cast<std::size_t>(o)];
      scenes.push_back(scene_for_cue(cue, o, cues, effect_ref(effects, cue.index), inputs));
      o += 1;
    }
  }
  return scenes;
}

}  // namespace

namespace {
Json scenes_for_render_cues(const std::vector<SubtitleCue>& render_cues, const EffectMap& effects,
                            const SceneInputs& inputs);
}  // namespace

// Derives the render cues, then reads the stack group and line readings once and shares them
// through a copy of SceneInputs. Its pointers refer to locals that live until the scenes are
// built.
Json scenes_for_cues(const std::vector<SubtitleCue>& cues, const EffectMap& effect_by_index,
                     const SceneInputs& inputs) {
  const Json& config = inputs.template_config;
  // Cues without a phrase timeline render as they are: no copies of them or of their effects.
  std::pair<std::vector<SubtitleCue>, EffectMap> phrases;
  const bool phrase_timeline = subtitle_templates::recipe_uses_phrase_timeline(recipe_of(config));
  if (phrase_timeline) phrases = template_render_cues_and_effects(cues, effect_by_index, config);
  const std::vector<SubtitleCue>& render_cues = phrase_timeline ? phrases.first : cues;
  const EffectMap& effects = phrase_timeline ? phrases.second : effect_by_index;
  if (render_cues.empty()) return Json::array();
  // Every scene reads the same stack group and template style.
  const Json stack_group = stack_group_settings(config);
  SceneInputs plan_inputs = inputs;
  plan_inputs.stack_group = &stack_group;
  LineReadings readings;
  // Readings are computed only when the caller supplied none.
  if (plan_inputs.line_readings == nullptr) {
    readings = line_readings(inputs.style, config);
    plan_inputs.line_readings = &readings;
  }
  return scenes_for_render_cues(render_cues, effects, plan_inputs);
}

namespace {

// Three strategies. Without a stack group, each cue gets its own scene. Source grouping pairs cues
// within each source cue. Otherwise a size pattern is walked, or the start-slot cycle when the
// pattern is empty. The overlap policy runs once over the finished list.
Json scenes_for_render_cues(const std::vector<SubtitleCue>& render_cues, const EffectMap& effects,
                            const SceneInputs& inputs) {
  const Json& config = inputs.template_config;
  // Requires stack_group to be set, which scenes_for_cues does.
  const Json& stack_group = *inputs.stack_group;
  Json scenes = Json::array();
  if (!uses_stack_group(config)) {
    for (std::size_t i = 0; i < render_cues.size(); ++i) {
      const SubtitleCue& cue = render_cues[i];
      scenes.push_back(scene_for_cue(cue, static_cast<std::int64_t>(i), render_cues,
                                     effect_ref(effects, cue.index), inputs));
    }
  } else if (uses_recipe_source_grouping(config)) {
    scenes = recipe_grouped_scenes_for_cues(render_cues, effects, inputs);
  } else {
    const std::vector<std::int64_t> pattern = stack_group_size_pattern(stack_group);
    scenes = pattern.empty() ? cycle_walk(render_cues, stack_group, effects, inputs)
                             : pattern_walk(render_cues, pattern, effects, inputs);
  }
  apply_scene_overlap_policy(scenes, config);
  return scenes;
}

}  // namespace

// =============================================================================================
// Title and top-subtitle scenes
// =============================================================================================

namespace {

struct TimedTextRole {
  std::string_view role;
  double default_y;
  int z_index;
};
constexpr TimedTextRole TITLE_ROLE{"title", 0.18, 200};
constexpr TimedTextRole TOP_SUBTITLE_ROLE{"top_subtitle", 0.28, 190};

// NaN also becomes 0, since the comparison with 0.0 fails.
double non_negative(double value) { return value > 0.0 ? value : 0.0; }

Json fade_animation(int duration_ms) { return Json{{"type", "fade"}, {"duration_ms", duration_ms}}; }

}  // namespace

// Returns null for non-object settings or blank text, and timed_text_scenes skips those. The end
// is start plus display, or the video end when display is 0, capped at the video end but at least
// 0.1 s after the start. Start 5, display 3 and video 6 give 6; start 5.95 gives 6.05, past the
// video end.
Json timed_text_scene(std::string_view role, const Json& settings, double default_y, const Json& duration_seconds) {
  if (!settings.is_object()) return nullptr;
  const std::string text = text::trim(text_or(member(settings, "text"), ""));
  if (text.empty()) return nullptr;
  // A start that is not finite reads as unset, like a word.
  const double start = non_negative(layer_values::finite_value(member(settings, "start_seconds"), 0.0));
  const double display = non_negative(float_value(member(settings, "duration_seconds"), 0.0));
  const double video_duration = strict_float(duration_seconds, "duration_seconds");
  double end = display == 0.0 ? video_duration : start + display;
  if (end > video_duration) end = video_duration;
  if (end < start + 0.1) end = start + 0.1;

  const Json position = timed_text_position(member(settings, "position"), default_y);
  const Json text_style = subtitle_style(settings);
  Json style = Json::object();
  // Only these six style keys are kept; a missing one becomes a null entry.
  for (const char* key : {"font", "size_px", "fill", "stroke", "stroke_width_px", "opacity"}) {
    style[key] = member(text_style, key);
  }
  // Any role other than "title" gets the top subtitle's z index.
  const int z_index = role == TITLE_ROLE.role ? TITLE_ROLE.z_index : TOP_SUBTITLE_ROLE.z_index;
  Json layer = object_with_room(20);
  layer["id"] = std::string(role) + "_text";
  layer["type"] = "text";
  layer["role"] = std::string(role);
  layer["text"] = text;
  layer["start_seconds"] = start;
  layer["end_seconds"] = end;
  layer["hold_until_seconds"] = end;
  layer["position"] = position;
  layer["anchor"] = Json{{"x", 0.5}, {"y", 0.5}};
  layer["align"] = member(position, "align");
  layer["style"] = std::move(style);
  layer["z_index"] = z_index;
  layer["reveal"] = fade_animation(180);
  layer["exit"] = fade_animation(120);
  layer["spans"] = Json::array();

  Json scene = Json::object();
  scene["id"] = "scene_" + std::string(role);
  scene["start_seconds"] = start;
  scene["end_seconds"] = end;
  scene["cue_indices"] = Json::array();
  scene["layers"] = Json::array({std::move(layer)});
  return scene;
}

// The title comes first, then the top subtitle. Each scene made also yields a reserved region with
// its position and times, marked to be avoided by subtitle and keyword roles.
std::pair<Json, Json> timed_text_scenes(const Json& title_settings, const Json& top_subtitle_settings,
                                        const Json& duration_seconds) {
  Json scenes = Json::array();
  Json regions = Json::array();
  const std::pair<const TimedTextRole*, const Json*> roles[] = {{&TITLE_ROLE, &title_settings},
                                                                {&TOP_SUBTITLE_ROLE, &top_subtitle_settings}};
  for (const auto& [role, settings] : roles) {
    Json scene = timed_text_scene(role->role, *settings, role->default_y, duration_seconds);
    if (scene.is_null()) continue;
    Json region = Json::object();
    region["id"] = std::string(role->role);
    region["role"] = std::string(role->role);
    region["position"] = scene["layers"][0]["position"];
    region["start_seconds"] = scene["start_seconds"];
    region["end_seconds"] = scene["end_seconds"];
    region["avoid_for_roles"] = Json::array({"subtitle", "keyword"});
    scenes.push_back(std::move(scene));
    regions.push_back(std::move(region));
  }
  return {std::move(scenes), std::move(regions)};
}

// =============================================================================================
// The plan
// =============================================================================================

Json build_subtitle_scene_plan(const std::vector<SubtitleCue>& cues, const ScenePlanRequest& request) {
  // Picks the template, builds the cue scenes, appends title scenes, and wraps them with canvas,
  // styles, contract and font faces. Width, height, fps and duration must read as numbers, or
  // ScenePlanValueError is thrown.
  const Json& subtitle_settings = object_or_empty(request.subtitle_settings);
  const Json& effect_plan = object_or_empty(request.effect_plan);
  const Json& template_override = object_or_empty(request.template_override);

  std::string template_id(DEFAULT_TEMPLATE_ID);
  // The effect plan's template id takes precedence over the override's; the default applies when
  // json_truthy accepts neither.
  for (const Json* candidate : {&member(effect_plan, "template_id"), &member(template_override, "template_id")}) {
    if (json_truthy(*candidate)) {
      template_id = json_text(*candidate);
      break;
    }
  }
  // Without an override the registered template is only read: no copy of it.
  Json own_config;
  if (!template_override.empty()) own_config = template_config_for_plan(template_id, template_override);
  // own_config must outlive template_config, which may refer to it.
  const Json& template_config =
      template_override.empty() ? subtitle_templates::canvas_subtitle_template_shared(template_id) : own_config;
  const Json template_policy = template_policy_bundle(template_config);
  const Json style = subtitle_style(subtitle_settings);
  const Json base_position = subtitle_position(subtitle_settings, template_config);
  const EffectMap effects = effect_by_index(effect_plan);
  const std::int64_t width = strict_int(request.width, "width");
  const std::int64_t height = strict_int(request.height, "height");

  const SceneInputs inputs{.style = style,
                           .base_position = base_position,
                           .template_config = template_config,
                           .template_policy = template_policy,
                           .canvas_width = width,
                           .canvas_height = height};
  // Cue scenes are built and overlap-clipped before the title scenes are appended, so titles never
  // take part in the overlap policy.
  Json scenes = scenes_for_cues(cues, effects, inputs);
  auto [timed_scenes, reserved_regions] =
      timed_text_scenes(request.title_settings, request.top_subtitle_settings, request.duration_seconds);
  for (Json& scene : timed_scenes) scenes.push_back(std::move(scene));
  const Json contract = template_contract_for_config(template_id, template_config);

  const Json& architecture = member(contract, "architecture");
  Json canvas = Json::object();
  canvas["width"] = width;
  canvas["height"] = height;
  canvas["fps"] = strict_int(request.fps, "fps");
  Json base_style = Json::object();
  for (const char* key : {"font", "size_px", "fill", "stroke", "stroke_width_px", "opacity"}) {
    base_style[key] = member(style, key);
  }
  Json highlight = Json::object();
  // The highlight keeps the base stroke but fixes a white fill and a 1.28 font scale.
  highlight["fill"] = "#FFFFFF";
  highlight["stroke"] = member(style, "stroke");
  highlight["font_scale"] = 1.28;

  Json plan = object_with_room(16);
  plan["version"] = 2;
  plan["renderer"] = "html_canvas";
  plan["architecture"] = json_truthy(architecture) ? json_text(architecture) : std::string("legacy_canvas_template");
  plan["template_id"] = template_id;
  plan["canvas"] = std::move(canvas);
  plan["duration_seconds"] = strict_float(request.duration_seconds, "duration_seconds");
  plan["template_contract"] = contract;
  // Taken from the contract, which carries the config's recipe whenever the config has a non-empty
  // one.
  plan["template_recipe"] = object_or_empty(member(contract, "template_recipe"));
  plan["font_faces"] = font_faces_for_plan(style, template_config, contract);
  plan["safe_area"] = safe_area_json();
  plan["reserved_regions"] = std::move(reserved_regions);
  plan["styles"] = Json{{"base", std::move(base_style)}, {"highlight", std::move(highlight)}};
  plan["scenes"] = std::move(scenes);
  return plan;
}

}  // namespace tavirel_api::subtitle_scenes
