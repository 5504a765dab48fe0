/*
 * Builds the layers of one subtitle cue, then keeps a finished scene's layers inside the canvas
 * safe area. User settings become a style and a position; template_base_style merges them with the
 * template, and text_layer_for_cue adds slot, variant and line-hold overrides to make the subtitle
 * text layer. layers_for_text adds followers built from that layer, which copy its id, timing,
 * position and align, so it must be complete first. apply_scene_layout_safety later fits and
 * separates text layers, re-syncs followers and fits floating keyword and accent layers;
 * SharedPositions moves layers that share a position together.
 */
#include "tavirel_api/subtitle_scenes/subtitle_scene_layers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <unordered_map>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_slot_planner.hpp"

namespace tavirel_api::subtitle_scenes {

namespace {

using layer_values::finite_value;
using layer_values::has_key;
using layer_values::integer_part;
using layer_values::make_room;
using layer_values::object_of;
using layer_values::object_with_room;
using layer_values::required;
using layer_values::rounded;
using values::member;
using values::object_or_empty;
using values::text_or;

// Strict conversion; `what` names the value in the error thrown for a value that is not a number.
double number(const Json& value, std::string_view what) { return strict_float(value, what); }
// "K or d, as a number": a set value converted strictly, else the default.
double number_or(const Json& value, double fallback, std::string_view what) {
  // Falsy values (null, 0, false, empty text) give the fallback, so a configured 0 reads as the
  // default: a background opacity of 0 becomes 0.42.
  if (!json_truthy(value)) return fallback;
  const double number = strict_float(value, what);
  return std::isfinite(number) ? number : fallback;
}
// "K or d, as an integer".
std::int64_t integer_or(const Json& value, std::int64_t fallback, std::string_view what) {
  // As in number_or, a configured 0 reads as unset and yields the fallback.
  return json_truthy(value) ? strict_int(value, what) : fallback;
}
// Present: the key exists and its value is not null.
bool present(const Json& object, std::string_view key) { return !member(object, key).is_null(); }

// Every layer id of a cue starts with "cue_<index>", and followers find their line by that id.
std::string cue_prefix(const SubtitleCue& cue) { return "cue_" + std::to_string(cue.index); }
// A position fraction clamped to 0..1; NaN and infinities read as unset.
double position_fraction(const Json& value, double default_value) {
  // A NaN or infinite number is replaced by null before clamping, so it takes the default rather
  // than a clamped edge.
  return clamp_float(std::isfinite(float_value(value, default_value)) ? value : Json(nullptr), default_value);
}

// The layer's `align`: its position's when the position has one, else its own, else "center".
Json align_after_move(const Json& position, const Json& layer) {
  if (has_key(position, "align")) return position["align"];
  if (has_key(layer, "align")) return layer["align"];
  return "center";
}

void append_keys(Json& target, const Json& source) {
  // Existing keys in `target` are overwritten by the source's values.
  for (auto& [key, value] : source.items()) target[key] = value;
}

// Font source paths are stored with forward slashes only.
Json slashed(std::string_view path) { return text::replace_all(path, "\\", "/"); }

// A template block: the member when it is an object, else an empty object.
const Json& block_of(const Json& template_config, std::string_view key) {
  return object_or_empty(member(template_config, key));
}

// A block's `reveal` / `exit`: the block's own when set, else the default.
Json block_animation(const Json& block, std::string_view key, Json fallback) {
  const Json& value = member(block, key);
  // A falsy value (null, false, empty object) uses the fallback; any truthy value is returned as
  // is.
  return json_truthy(value) ? value : std::move(fallback);
}

Json fade_exit(int duration_ms) {
  // Copying a built object costs far less than building one from an initializer list.
  static const Json fade_100 = Json{{"type", "fade"}, {"duration_ms", 100}};
  static const Json fade_120 = Json{{"type", "fade"}, {"duration_ms", 120}};
  // The two common durations are copied from prebuilt objects; any other duration builds a new
  // one.
  if (duration_ms == 100) return fade_100;
  if (duration_ms == 120) return fade_120;
  return Json{{"type", "fade"}, {"duration_ms", duration_ms}};
}

// The anchor of every text layer: its centre.
const Json& centre_anchor() {
  static const Json anchor = Json{{"x", 0.5}, {"y", 0.5}};
  return anchor;
}

// The larger of the configured least value and the size-scaled one.
std::int64_t scaled_at_least(double size, const Json& block, const char* min_key, std::int64_t min_default,
                             const char* scale_key, double scale_default) {
  // Example at size 48 with radius_scale 0.28: rounded(13.44) = 13 beats the minimum 10. A
  // configured minimum of 0 reads as unset and gives the default minimum.
  return std::max(integer_or(member(block, min_key), min_default, min_key),
                  rounded(size * number_or(member(block, scale_key), scale_default, scale_key)));
}

// Layer y as the stage constraint reads it: missing, null or 0 count as 0.66.
double anchor_y(const Json& position) {
  const Json& y = member(position, "y");
  // A y of 0 counts as unset here, so a layer at the very top reads as 0.66.
  return json_truthy(y) ? float_value(y, 0.66) : 0.66;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Styles and font faces
// ---------------------------------------------------------------------------------------------

Json subtitle_style(const Json& subtitle_settings) {
  const Json& raw = object_or_empty(member(subtitle_settings, "style"));
  // Falsy settings take the default, so a size of 0 becomes 48 and an opacity of 0 becomes 1.0.
  const auto or_default = [&raw](const char* key, Json fallback) {
    const Json& value = member(raw, key);
    return json_truthy(value) ? value : fallback;
  };
  Json style = Json::object();
  // The style renames the user keys: `color` becomes `fill` and `outline_color` becomes `stroke`.
  // template_base_style later requires these names.
  style["font"] = text_or(member(raw, "font"), "Microsoft YaHei");
  style["font_source"] = text::trim(text_or(member(raw, "font_source"), ""));
  style["override_template_font"] = json_truthy(member(raw, "override_template_font"));
  // The size is truncated toward zero: 48.9 becomes 48. A value that is not numeric throws.
  style["size_px"] = integer_part(number(or_default("size_px", 48), "style size_px"));
  style["fill"] = text_or(member(raw, "color"), "#FFFFFF");
  style["stroke"] = text_or(member(raw, "outline_color"), "#000000");
  style["stroke_width_px"] = integer_part(number(or_default("outline_width_px", 4), "style outline_width_px"));
  style["opacity"] = number(or_default("opacity", 1.0), "style opacity");
  return style;
}

Json template_base_style(const Json& style, const Json& template_config) {
  const Json& base = block_of(template_config, "base_style");
  // The size is the user size times size_scale, rounded, plus size_add_px truncated. With 48,
  // scale 1.25 and add 2.7: 60 + 2 = 62.
  const std::int64_t size = rounded(number(required(style, "size_px"), "style size_px") *
                                    finite_value(member(base, "size_scale"), 1.0)) +
                            integer_part(finite_value(member(base, "size_add_px"), 0.0));
  // The stroke width is built the same way and is floored at 0 below. `style` must carry every key
  // read with required, as subtitle_style's result does, or std::out_of_range is thrown.
  const std::int64_t stroke_width =
      rounded(number(required(style, "stroke_width_px"), "style stroke_width_px") *
              finite_value(member(base, "stroke_width_scale"), 1.0)) +
      integer_part(finite_value(member(base, "stroke_width_add_px"), 0.0));
  const std::string template_font = text::trim(text_or(member(base, "font"), ""));
  const bool user_font = json_truthy(member(style, "override_template_font"));

  Json layer_style = object_with_room(24);
  // The user's font wins when the user asked to override or the template names no font; its
  // font_source is kept only in the override case.
  layer_style["font"] = user_font || template_font.empty() ? json_text(required(style, "font")) : template_font;
  layer_style["font_source"] = user_font ? text::trim(text_or(member(style, "font_source"), "")) : "";
  layer_style["size_px"] = std::max<std::int64_t>(12, size);
  const Json& fill = member(base, "fill");
  // The template's fill and stroke replace the user's when set; falsy template values keep the
  // user's.
  layer_style["fill"] = json_text(json_truthy(fill) ? fill : required(style, "fill"));
  const Json& stroke = member(base, "stroke");
  layer_style["stroke"] = json_text(json_truthy(stroke) ? stroke : required(style, "stroke"));
  layer_style["stroke_width_px"] = std::max<std::int64_t>(0, stroke_width);
  // The template's opacity is used when it reads as a number; otherwise the user's opacity,
  // converted strictly.
  layer_style["opacity"] =
      float_value(member(base, "opacity"), number(required(style, "opacity"), "style opacity"));
  // Shadow and glow keys come from the template block after the core keys, so they add to the
  // style without replacing it.
  add_shadow_style(layer_style, base);
  append_keys(layer_style, outer_glow_style(base));
  return layer_style;
}

Json outer_glow_style(const Json& style_config) {
  Json glow = Json::object();
  // The glow colour is copied only when set; width and alpha whenever not null, where a
  // non-numeric width reads 0.0 and alpha 1.0.
  if (const Json& color = member(style_config, "outer_glow_color"); json_truthy(color)) {
    glow["outer_glow_color"] = json_text(color);
  }
  if (const Json& width = member(style_config, "outer_glow_width_px"); !width.is_null()) {
    glow["outer_glow_width_px"] = float_value(width, 0.0);
  }
  if (const Json& alpha = member(style_config, "outer_glow_alpha"); !alpha.is_null()) {
    glow["outer_glow_alpha"] = float_value(alpha, 1.0);
  }
  return glow;
}

Json template_font_faces(const Json& template_config, const Json& template_contract) {
  // The contract's list wins whenever it is not null, even when it is not an array, which then
  // yields no faces.
  const Json* raw_faces = &member(template_contract, "font_faces");
  if (raw_faces->is_null()) raw_faces = &member(template_config, "font_faces");
  Json faces = Json::array();
  if (!raw_faces->is_array()) return faces;
  for (const Json& face : *raw_faces) {
    if (!face.is_object()) continue;
    const std::string family = text::trim(text_or(member(face, "family"), ""));
    const std::string source = text::trim(text_or(member(face, "source"), ""));
    // A face without a family or a source after trimming cannot be loaded and is dropped.
    if (family.empty() || source.empty()) continue;
    faces.push_back(Json{{"family", family},
                         {"display_name", text_or(member(face, "display_name"), family)},
                         {"source", slashed(source)},
                         {"weight", text_or(member(face, "weight"), "700")},
                         {"style", text_or(member(face, "style"), "normal")}});
  }
  return faces;
}

Json user_font_face(const Json& style, bool allow_without_override) {
  // Without the override flag, a user face is given only when the caller allows it.
  if (!json_truthy(member(style, "override_template_font")) && !allow_without_override) return nullptr;
  const std::string family = text::trim(text_or(member(style, "font"), ""));
  const std::string source = text::trim(text_or(member(style, "font_source"), ""));
  if (family.empty() || source.empty()) return nullptr;
  return Json{{"family", family},
              {"display_name", family},
              {"source", slashed(source)},
              {"weight", text_or(member(style, "font_weight"), "700")},
              {"style", text_or(member(style, "font_style"), "normal")}};
}

Json font_faces_for_plan(const Json& style, const Json& template_config, const Json& template_contract) {
  Json faces = template_font_faces(template_config, template_contract);
  // The user's font may load without the override flag when the template's base style names no
  // font, because the layer style then uses the user's font anyway.
  const std::string template_font = text::trim(text_or(member(block_of(template_config, "base_style"), "font"), ""));
  Json user_face = user_font_face(style, template_font.empty());
  if (user_face.is_null()) return faces;
  Json kept = Json::array();
  for (Json& face : faces) {
    // A template face with the user's family is dropped, and the user face goes last, so exactly
    // one face per family remains for that family.
    if (face["family"] != user_face["family"]) kept.push_back(std::move(face));
  }
  kept.push_back(std::move(user_face));
  return kept;
}

// ---------------------------------------------------------------------------------------------
// Positions and the effect lookup
// ---------------------------------------------------------------------------------------------

Json subtitle_position(const Json& subtitle_settings, const Json& template_config) {
  const Json& raw = object_or_empty(member(subtitle_settings, "position"));
  // The default y is the template's anchor line; a non-finite value reads as 0.66.
  const double default_y = finite_value(member(object_or_empty(template_config), "position_base_y"), 0.66);
  const Json candidate{{"x", position_fraction(member(raw, "x"), 0.5)},
                       {"y", position_fraction(member(raw, "y"), default_y)},
                       {"align", "center"}};
  // safe_position with a bottom of 0.9 keeps y in 0.08..0.9, so a requested 0.95 becomes 0.9. The
  // returned object carries only x and y.
  const Json clamped = safe_position(candidate, 0.9);
  return Json{{"x", clamped["x"]}, {"y", clamped["y"]}};
}

Json timed_text_position(const Json& value, double default_y) {
  const Json& raw = object_or_empty(value);
  // Same reading as subtitle_position, except that align is kept and the bottom limit is
  // safe_position's default.
  return safe_position(Json{{"x", position_fraction(member(raw, "x"), 0.5)},
                            {"y", position_fraction(member(raw, "y"), default_y)},
                            {"align", text_or(member(raw, "align"), "center")}});
}

EffectMap effect_by_index(const Json& effect_plan) {
  EffectMap effects;
  const Json& cues = member(effect_plan, "cues");
  if (!cues.is_array()) return effects;
  for (const Json& entry : cues) {
    if (!entry.is_object()) continue;
    // Entries without an integer index are skipped; a repeated index keeps the later entry.
    const auto index = json_to_int(member(entry, "index"));
    if (!index) continue;
    effects[*index] = entry;
  }
  return effects;
}

// ---------------------------------------------------------------------------------------------
// The text layer of a cue
// ---------------------------------------------------------------------------------------------

namespace {

// The working style of a line: the plan's template style until an override applies, which makes
// a style of the line's own. Overrides that do not apply to the line cost no copy.
class StyleDraft {
 public:
  // Keeps a pointer to a base style owned elsewhere, which must outlive the draft. set() moves a
  // style of the draft's own in and points at it.
  explicit StyleDraft(const Json& base) : current_(&base) {}
  const Json& get() const { return *current_; }
  void set(Json style) {
    own_ = std::move(style);
    current_ = &own_;
  }

 private:
  const Json* current_;
  Json own_;
};

}  // namespace

Json text_layer_for_cue(const SubtitleCue& cue, std::int64_t cue_offset, const Json& style, const Json& base_position,
                        const Json& effect, const Json& template_config, const Json& /*template_policy*/,
                        double hold_until_seconds, LineReadings* readings) {
  // The text stays on screen at least until the cue ends.
  const double hold = std::max(hold_until_seconds, cue.end_seconds);
  LineReadings own_readings;
  // A caller's readings carry per-slot positions and per-role styles across cues. They must only
  // be reused with the same style, template_config and base_position, because the cache is keyed
  // by slot and role alone.
  if (readings == nullptr) {
    own_readings = line_readings(style, template_config);
    readings = &own_readings;
  }
  // The position depends on the slot alone (floor modulo over the template's positions).
  const Json& slots = member(template_config, "positions");
  const auto slot_count = std::max<std::int64_t>(slots.is_array() ? static_cast<std::int64_t>(slots.size()) : 0, 1);
  const std::int64_t slot = values::floor_mod(cue_offset, slot_count);
  auto known = readings->positions.find(slot);
  if (known == readings->positions.end()) {
    // The position is computed once per slot and copied for each cue.
    known = readings->positions.emplace(slot, template_position(template_config, cue_offset, base_position)).first;
  }
  Json position = known->second;
  const std::string role = slot_role(template_config, cue_offset);
  StyleDraft draft(readings->template_style);
  // Roles with a slot override block get a role style built once and cached; after that, draft
  // points at the cached style without copying it.
  if (member(member(template_config, "slot_style_overrides"), role).is_object()) {
    auto known_style = readings->role_styles.find(role);
    if (known_style == readings->role_styles.end()) {
      known_style =
          readings->role_styles.emplace(role, apply_slot_style_overrides(draft.get(), role, template_config)).first;
    }
    draft = StyleDraft(known_style->second);
  }
  // Overrides apply in a fixed order: slot style, then variant layer overrides, then line-hold
  // sizing. Each later step works on the earlier result.
  if (!variant_overrides(member(template_config, "subtitle_layer_overrides"), effect_variant(effect)).empty()) {
    draft.set(apply_subtitle_layer_overrides(draft.get(), effect, template_config));
  }
  if (!framework_line_hold_config(effect, template_config).empty()) {
    draft.set(apply_framework_line_hold_style(draft.get(), effect, template_config));
  }
  // Only the text layer's own opacity changes, so the style itself is not copied for it.
  const bool hide_text = keyword_layers_hide_text(cue.text, effect, template_config);
  const Json& layer_style = draft.get();
  // The variant position is placed relative to the slot's position, and the line-hold offset is
  // then added to that result.
  position = apply_subtitle_position_overrides(std::move(position), effect, template_config);
  position = apply_framework_line_hold_position(std::move(position), effect, template_config);
  Json lifecycle = framework_line_hold_lifecycle(cue, hold, effect, template_config);
  // The shown text may lack the detached keyword, and the spans below index this text rather than
  // cue.text.
  const std::string display_text = framework_base_text_for_cue(cue.text, effect, template_config);

  Json text_style = object_with_room(16);
  // Only these style keys reach the text layer, and each must exist in the working style or
  // std::out_of_range is thrown.
  for (const char* key : {"font", "size_px", "fill", "stroke", "stroke_width_px"}) {
    text_style[key] = required(layer_style, key);
  }
  text_style["opacity"] = hide_text ? Json(0.0) : required(layer_style, "opacity");
  add_shadow_style(text_style, layer_style);
  Json exit = framework_line_hold_exit(effect, template_config);
  // Without a line-hold exit object, or with an empty one, the line fades out over 120 ms.
  if (!exit.is_object() || exit.empty()) exit = fade_exit(120);
  const std::string effect_id = framework_effect_id(effect);

  Json layer = object_with_room(32);
  layer["id"] = cue_prefix(cue) + "_text";
  layer["type"] = "text";
  layer["role"] = "subtitle";
  layer["slot_role"] = role;
  layer["effect_id"] = effect_id.empty() ? Json() : Json(effect_id);
  layer["cue_index"] = cue.index;
  layer["text"] = display_text;
  layer["start_seconds"] = cue.start_seconds;
  layer["end_seconds"] = cue.end_seconds;
  layer["hold_until_seconds"] = hold;
  // Read before `position` is moved into the layer, because it needs the position's y.
  Json layout_safety = template_layout_safety(template_config, position);
  // The align is taken before the move for the same reason; a position without align means
  // "center".
  Json align = has_key(position, "align") ? position["align"] : Json("center");
  layer["position"] = std::move(position);
  layer["layout_safety"] = std::move(layout_safety);
  layer["anchor"] = centre_anchor();
  layer["align"] = std::move(align);
  layer["style"] = std::move(text_style);
  // z 100 is the line's level: backgrounds sit at 90, and sweeps, markers and badges sit above at
  // 105, 110 and 120.
  layer["z_index"] = 100;
  layer["reveal"] = reveal_for_effect(effect, template_config, cue_offset);
  layer["exit"] = std::move(exit);
  // A lifecycle appears only for line-hold cues; other lines rely on their start, end and hold
  // times.
  if (lifecycle.is_object() && !lifecycle.empty()) layer["lifecycle"] = std::move(lifecycle);
  layer["spans"] = spans_for_cue(display_text, effect, layer_style, template_config);
  return layer;
}

LineReadings line_readings(const Json& style, const Json& template_config) {
  return LineReadings{.template_style = template_base_style(style, template_config), .positions = {}};
}

Json template_layout_safety(const Json& template_config, const Json& position) {
  const Json& limit = member(template_config, "position_bottom_limit");
  // Without a bottom limit the layer has no layout_safety bounds of its own.
  if (limit.is_null()) return Json::object();
  const double fallback = float_value(member(position, "y"), SAFE_AREA.bottom);
  // The bottom is the smallest of the limit, the layer's y and SAFE_AREA.bottom. A limit of 0.8
  // with y 0.7 gives 0.7; a non-numeric limit falls back to y.
  const double bottom = std::min(std::min(float_value(limit, fallback), fallback), SAFE_AREA.bottom);
  return object_of({{"bottom", bottom}});
}

Json apply_slot_style_overrides(const Json& layer_style, std::string_view slot_role, const Json& template_config) {
  const Json& overrides = member(template_config, "slot_style_overrides");
  // No block for the role means the input is returned unchanged.
  if (!overrides.is_object()) return layer_style;
  const Json& slot = member(overrides, slot_role);
  if (!slot.is_object()) return layer_style;
  Json style = layer_style;
  make_room(style, 24);
  const auto current = [&style](const char* key, std::string_view what) { return number(required(style, key), what); };
  // Keys present with null are ignored. A falsy font or colour keeps the current value.
  if (present(slot, "font")) {
    const Json& font = slot["font"];
    style["font"] = json_text(json_truthy(font) ? font : required(style, "font"));
  }
  // Scale comes before add, so both can apply: 48 × 1.25 = 60, then + 4 = 64. Both results are
  // floored at 12 px.
  if (present(slot, "size_scale")) {
    style["size_px"] = std::max<std::int64_t>(
        12, rounded(current("size_px", "style size_px") * finite_value(slot["size_scale"], 1.0)));
  }
  if (present(slot, "size_add_px")) {
    style["size_px"] = std::max<std::int64_t>(12, integer_part(current("size_px", "style size_px")) +
                                                      integer_part(finite_value(slot["size_add_px"], 0.0)));
  }
  for (const char* key : {"fill", "stroke"}) {
    if (!present(slot, key)) continue;
    const Json& colour = slot[key];
    style[key] = json_text(json_truthy(colour) ? colour : required(style, key));
  }
  if (present(slot, "stroke_width_scale")) {
    style["stroke_width_px"] = std::max<std::int64_t>(
        0, rounded(current("stroke_width_px", "style stroke_width_px") * finite_value(slot["stroke_width_scale"], 1.0)));
  }
  // The stroke width follows the same scale-then-add order, floored at 0.
  if (present(slot, "stroke_width_add_px")) {
    style["stroke_width_px"] = std::max<std::int64_t>(
        0, integer_part(current("stroke_width_px", "style stroke_width_px")) +
               integer_part(finite_value(slot["stroke_width_add_px"], 0.0)));
  }
  if (present(slot, "opacity")) style["opacity"] = float_value(slot["opacity"], required(style, "opacity"));
  if (present(slot, "shadow_color")) style["shadow_color"] = json_text(slot["shadow_color"]);
  // A shadow value that is not a number is written as 0.0.
  for (const char* key : {"shadow_blur_px", "shadow_offset_x_px", "shadow_offset_y_px"}) {
    if (present(slot, key)) style[key] = float_value(slot[key], 0.0);
  }
  return style;
}

Json apply_subtitle_layer_overrides(const Json& layer_style, const Json& effect, const Json& template_config) {
  const Json& overrides = variant_overrides(member(template_config, "subtitle_layer_overrides"), effect_variant(effect));
  // Only `opacity` and `size_scale` of the variant's block change the style here; its `position`
  // is read by apply_subtitle_position_overrides. This size is not floored at 12.
  if (overrides.empty()) return layer_style;
  Json style = layer_style;
  make_room(style, 24);
  if (present(overrides, "opacity")) style["opacity"] = float_value(overrides["opacity"], required(style, "opacity"));
  if (present(overrides, "size_scale")) {
    style["size_px"] = rounded(number(required(style, "size_px"), "style size_px") *
                               finite_value(overrides["size_scale"], 1.0));
  }
  return style;
}

const Json& variant_overrides(const Json& value, std::string_view variant) {
  // Missing or non-object entries return a static empty object, so the returned reference stays
  // valid and callers test empty().
  static const Json none = Json::object();
  const Json& entry = member(object_or_empty(value), variant);
  return entry.is_object() ? entry : none;
}

Json apply_subtitle_position_overrides(Json position, const Json& effect, const Json& template_config) {
  const Json& overrides = variant_overrides(member(template_config, "subtitle_layer_overrides"), effect_variant(effect));
  if (overrides.empty()) return position;
  const Json& raw = object_or_empty(member(overrides, "position"));
  if (raw.empty()) return position;
  // The override's coordinates are placed relative to the line's current position and then made
  // safe.
  return relative_stage_position(raw, position, template_config);
}

bool keyword_layers_hide_text(std::string_view text, const Json& effect, const Json& template_config) {
  const Json& keyword_layer = member(template_config, "keyword_layer");
  if (!keyword_layer.is_object()) return false;
  const bool when_highlighted = json_truthy(member(keyword_layer, "hide_base_when_highlighted"));
  const bool when_full = json_truthy(member(keyword_layer, "hide_base_when_full_highlight"));
  // Nothing is hidden unless the template's keyword block asks for it.
  if (!when_highlighted && !when_full) return false;
  const auto ranges = highlight_ranges(text, effect);
  if (when_highlighted && !ranges.empty()) return true;
  if (!when_full) return false;
  const auto length = static_cast<std::int64_t>(text::length(text));
  // Lengths are in code points, so "wow" with the single range [0,3] is a full highlight and hides
  // the line, while [0,2] does not.
  return ranges.size() == 1 && ranges.front().start == 0 && ranges.front().end == length;
}

Json apply_full_highlight_text_visibility(const Json& layer_style, std::string_view text, const Json& effect,
                                          const Json& template_config) {
  // The input is returned unchanged when nothing is hidden; otherwise the copy differs only in its
  // opacity of 0.
  if (!keyword_layers_hide_text(text, effect, template_config)) return layer_style;
  Json style = layer_style;
  style["opacity"] = 0.0;
  return style;
}

// ---------------------------------------------------------------------------------------------
// Framework line hold
// ---------------------------------------------------------------------------------------------

const Json& framework_line_hold_config(const Json& effect, const Json& template_config) {
  static const Json none = Json::object();
  // Line hold applies only when the effect is line_hold_bridge and the template's block lists that
  // id in enabled_effects. Otherwise a static empty object is returned, and callers test empty().
  if (framework_effect_id(effect) != "line_hold_bridge") return none;
  const Json& block = member(template_config, "framework_line_hold");
  if (!block.is_object()) return none;
  const Json& enabled = member(block, "enabled_effects");
  if (!enabled.is_array()) return none;
  for (const Json& id : enabled) {
    if (json_text(id) == "line_hold_bridge") return block;
  }
  return none;
}

double framework_line_hold_until(const SubtitleCue& cue, const SubtitleCue* next_cue, double base_hold_until,
                                 const Json& effect, const Json& template_config) {
  const Json& config = framework_line_hold_config(effect, template_config);
  if (config.empty()) return base_hold_until;
  // A negative hold_after reads as 0.
  const double hold_after = std::max(float_value(member(config, "hold_after_seconds"), 0.0), 0.0);
  // The line is held until the next cue starts, or until its own end for the last cue, plus
  // hold_after, and never ends earlier than the base. With base 5.0, next start 6.2 and hold_after
  // 0.3, the result is 6.5.
  const double bridge_base = next_cue != nullptr ? next_cue->start_seconds : cue.end_seconds;
  return std::max(base_hold_until, bridge_base + hold_after);
}

Json apply_framework_line_hold_style(const Json& layer_style, const Json& effect, const Json& template_config) {
  const Json& config = framework_line_hold_config(effect, template_config);
  if (config.empty()) return layer_style;
  Json style = layer_style;
  make_room(style, 24);
  // size_scale defaults to 1.0 and the result is floored at 12 px, so a line-hold size never drops
  // below that.
  style["size_px"] = std::max<std::int64_t>(12, rounded(number(required(style, "size_px"), "style size_px") *
                                                        finite_value(member(config, "size_scale"), 1.0)));
  if (present(config, "opacity")) style["opacity"] = float_value(config["opacity"], required(style, "opacity"));
  return style;
}

Json apply_framework_line_hold_position(Json position, const Json& effect, const Json& template_config) {
  const Json& config = framework_line_hold_config(effect, template_config);
  if (config.empty()) return position;
  // The offset is added to the line's y, and safe_position then keeps the result inside the safe
  // range.
  const double y =
      finite_value(member(position, "y"), 0.66) + finite_value(member(config, "position_y_offset"), 0.0);
  return safe_position(Json{{"x", finite_value(member(position, "x"), 0.5)},
                            {"y", y},
                            {"align", text_or(member(position, "align"), "center")}});
}

Json framework_line_hold_lifecycle(const SubtitleCue& cue, double hold_until_seconds, const Json& effect,
                                   const Json& template_config) {
  if (framework_line_hold_config(effect, template_config).empty()) return nullptr;
  // Time scope: the line leaves at the given time rather than with its cue.
  return Json{{"hold_scope", "time"},
              {"enter_at", "cue_start"},
              {"hold_until_seconds", hold_until_seconds},
              {"exit_at_seconds", hold_until_seconds},
              {"exit_mode", "time"},
              {"cue_index", cue.index}};
}

Json framework_line_hold_exit(const Json& effect, const Json& template_config) {
  const Json& config = framework_line_hold_config(effect, template_config);
  if (config.empty()) return nullptr;
  const Json& exit = member(config, "exit");
  // A block exit that is not an object gives the 120 ms fade.
  return exit.is_object() ? exit : fade_exit(120);
}

// ---------------------------------------------------------------------------------------------
// Decoration layers
// ---------------------------------------------------------------------------------------------

Json layers_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style, const Json& effect,
                     const Json& template_config) {
  // Copies the line once, with room for the keys it still gets, and hands the copy to the move
  // overload.
  Json own = text_layer;
  make_room(own, 32);
  return layers_for_text(cue, std::move(own), style, effect, template_config);
}

Json layers_for_text(const SubtitleCue& cue, Json&& text_layer, const Json& style, const Json& effect,
                     const Json& template_config) {
  const std::string variant = effect_variant(effect);
  const std::string effect_id = framework_effect_id(effect);
  const bool stack_group = uses_stack_group(template_config);
  // The template's layer blocks are switched on per effect variant.
  const auto enabled_for = [&](std::string_view layer_key) {
    return variant_enabled(template_config, layer_key, variant);
  };
  const auto append_all = [](Json& layers, Json more) {
    for (Json& layer : more) layers.push_back(std::move(layer));
  };

  Json layers = Json::array();
  bool template_sweep = false;
  // Stack-group decorations come before the line in the list; the layer order is what sync and the
  // layout pass walk.
  if (stack_group) {
    const Json& box = block_of(template_config, "background_box");
    // The background box is on unless the block sets `enabled`. It is also skipped for the variant
    // or when the line is hidden, since a box around invisible text would show alone.
    const bool box_on = has_key(box, "enabled") ? json_truthy(box["enabled"]) : true;
    if (box_on && !variant_disabled(box, variant) && layer_visible(text_layer)) {
      layers.push_back(background_layer_for_text(cue, text_layer, style, template_config));
    }
    if (enabled_for("accent_marker")) {
      layers.push_back(accent_marker_layer_for_text(cue, text_layer, style, template_config));
    }
    if (enabled_for("underline_sweep")) {
      layers.push_back(underline_sweep_layer_for_text(cue, text_layer, style, template_config));
      template_sweep = true;
    }
    // A badge aimed at the text is built now; a badge aimed at another layer type waits until the
    // layers it may target exist.
    if (enabled_for("emphasis_badge") && !badge_requires_deferred_target(template_config)) {
      layers.push_back(emphasis_badge_layer_for_text(cue, text_layer, style, template_config));
    }
  }
  // The line moves into the list; the builders below read it there (each before the list grows).
  const std::size_t text_index = layers.size();
  layers.push_back(std::move(text_layer));
  // The line is read by index each time because push_back can move the array's elements and
  // invalidate an earlier reference.
  const auto line = [&layers, text_index]() -> const Json& { return layers[text_index]; };
  // One sweep per line: a second layer of the same id would be ambiguous to the renderer.
  if (effect_id == "underline_sweep" && !template_sweep) {
    Json sweep = underline_sweep_layer_for_text(cue, line(), style, template_config);
    layers.push_back(std::move(sweep));
  }
  if (effect_id == "keyword_hold") {
    append_all(layers, framework_keyword_layers_for_text(cue, line(), style, effect, template_config));
  }
  // Templates without a stack group get no accent texts, badges or template keywords.
  if (!stack_group) return layers;
  append_all(layers, accent_text_layers_for_text(cue, line(), style, effect, template_config));
  if (enabled_for("emphasis_badge") && badge_requires_deferred_target(template_config)) {
    // The deferred badge can only target layers already in the list, so template keyword layers
    // appended below cannot be its target.
    Json badge = emphasis_badge_layer_for_text(cue, badge_target_layer(layers, line(), template_config), style,
                                               template_config);
    layers.push_back(std::move(badge));
  }
  append_all(layers, template_keyword_layers_for_text(cue, line(), style, effect, template_config));
  return layers;
}

bool layer_visible(const Json& layer) {
  const Json& style = member(layer, "style");
  // A layer without a style object counts as visible; an opacity of 0.001 or less counts as
  // hidden.
  if (!style.is_object()) return true;
  return float_value(member(style, "opacity"), 1.0) > 0.001;
}

namespace {

// The keys every follower copies from the layer it belongs to, after `id`, `type` and `role`.
void follow(Json& layer, const Json& target, bool hold_until_end) {
  layer["target_layer_id"] = required(target, "id");
  layer["start_seconds"] = required(target, "start_seconds");
  layer["end_seconds"] = required(target, "end_seconds");
  // With hold_until_end the follower leaves at the cue's end instead of staying for the line's
  // hold.
  layer["hold_until_seconds"] = required(target, hold_until_end ? "end_seconds" : "hold_until_seconds");
}

}  // namespace

Json background_layer_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                               const Json& template_config) {
  const Json& block = block_of(template_config, "background_box");
  const double size = number(required(style, "size_px"), "style size_px");
  Json box_style = object_with_room(16);
  box_style["fill"] = text_or(member(block, "fill"), "#000000");
  box_style["opacity"] = number_or(member(block, "opacity"), 0.42, "background_box opacity");
  box_style["stroke"] = text_or(member(block, "stroke"), "");
  box_style["stroke_width_px"] = integer_part(finite_value(member(block, "stroke_width_px"), 0.0));
  box_style["stroke_opacity"] = float_value(member(block, "stroke_opacity"), 1.0);
  add_shadow_style(box_style, block);
  // Radius and padding grow with the font size but never go below their minimums: at 48 px,
  // padding_x = max(20, rounded(24.96)) = 25.
  box_style["radius_px"] = scaled_at_least(size, block, "min_radius_px", 10, "radius_scale", 0.28);
  box_style["padding_x_px"] = scaled_at_least(size, block, "min_padding_x_px", 20, "padding_x_scale", 0.52);
  box_style["padding_y_px"] = scaled_at_least(size, block, "min_padding_y_px", 12, "padding_y_scale", 0.28);

  Json layer =
      object_of({{"id", cue_prefix(cue) + "_background"}, {"type", "background_box"}, {"role", "subtitle_background"}});
  make_room(layer, 20);
  follow(layer, text_layer, false);
  // The box shares the line's position and align, and layout sync later keeps them equal.
  layer["position"] = required(text_layer, "position");
  layer["align"] = required(text_layer, "align");
  layer["style"] = std::move(box_style);
  layer["z_index"] = 90;
  return layer;
}

Json accent_marker_layer_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                                  const Json& template_config) {
  const Json& block = block_of(template_config, "accent_marker");
  const double size = number(required(style, "size_px"), "style size_px");
  // The offset keeps the sign of its scale and is at least the minimum in size. At 48 px, -2.64
  // gives -127; at 20 px, -52.8 rounds to -53, below 86 in size, so -86 is used. A scale of 0
  // reads as the default.
  const auto offset = [&](const char* scale_key, double scale_default, const char* min_key,
                          std::int64_t min_default) {
    const double scale = number_or(member(block, scale_key), scale_default, scale_key);
    const std::int64_t distance =
        std::max(integer_or(member(block, min_key), min_default, min_key), std::abs(rounded(size * scale)));
    return scale < 0 ? -distance : distance;
  };
  Json marker_style = object_with_room(16);
  marker_style["shape"] = text_or(member(block, "shape"), "spark");
  marker_style["fill"] = text_or(member(block, "fill"), "#FF3B30");
  marker_style["secondary_fill"] = text_or(member(block, "secondary_fill"), "#FFFFFF");
  marker_style["size_px"] = scaled_at_least(size, block, "min_size_px", 18, "size_scale", 0.44);
  marker_style["offset_x_px"] = offset("offset_x_scale", -2.64, "min_abs_offset_x_px", 86);
  marker_style["offset_y_px"] = offset("offset_y_scale", -0.68, "min_abs_offset_y_px", 24);
  marker_style["opacity"] = number_or(member(block, "opacity"), 0.95, "accent_marker opacity");

  Json layer = object_of({{"id", cue_prefix(cue) + "_accent"}, {"type", "accent_marker"}, {"role", "accent"}});
  make_room(layer, 20);
  follow(layer, text_layer, false);
  layer["position"] = required(text_layer, "position");
  layer["align"] = required(text_layer, "align");
  layer["style"] = std::move(marker_style);
  layer["z_index"] = 110;
  return layer;
}

Json underline_sweep_layer_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                                    const Json& template_config) {
  const Json& block = block_of(template_config, "underline_sweep");
  const double size = number(required(style, "size_px"), "style size_px");
  Json sweep_style = object_with_room(16);
  sweep_style["fill"] = text_or(member(block, "fill"), "#FACC15");
  sweep_style["height_px"] = scaled_at_least(size, block, "min_height_px", 6, "height_scale", 0.14);
  // offset_y has no minimum, so at 48 px the default 0.72 places the sweep 35 px from the line's
  // position.
  sweep_style["offset_y_px"] = rounded(size * number_or(member(block, "offset_y_scale"), 0.72, "offset_y_scale"));
  sweep_style["opacity"] = number_or(member(block, "opacity"), 0.92, "underline_sweep opacity");

  Json layer = object_of({{"id", cue_prefix(cue) + "_sweep"}, {"type", "underline_sweep"}, {"role", "accent"}});
  make_room(layer, 20);
  // The sweep carries the line's effect id, or null when the line has none.
  layer["effect_id"] = member(text_layer, "effect_id");
  follow(layer, text_layer, true);
  layer["position"] = required(text_layer, "position");
  layer["align"] = required(text_layer, "align");
  layer["style"] = std::move(sweep_style);
  layer["z_index"] = 105;
  layer["reveal"] = block_animation(block, "reveal", object_of({{"type", "sweep"}, {"duration_ms", 220}}));
  layer["exit"] = block_animation(block, "exit", fade_exit(100));
  return layer;
}

Json emphasis_badge_layer_for_text(const SubtitleCue& cue, const Json& target_layer, const Json& style,
                                   const Json& template_config) {
  const Json& block = block_of(template_config, "emphasis_badge");
  const double size = number(required(style, "size_px"), "style size_px");
  Json badge_style = object_with_room(16);
  badge_style["font"] = required(style, "font");
  badge_style["size_px"] = scaled_at_least(size, block, "min_size_px", 18, "size_scale", 0.44);
  badge_style["fill"] = text_or(member(block, "fill"), "#FF2D55");
  badge_style["text_fill"] = text_or(member(block, "text_fill"), "#FFFFFF");
  badge_style["padding_x_px"] = std::max<std::int64_t>(
      6, rounded(size * number_or(member(block, "padding_x_scale"), 0.2, "padding_x_scale")));
  badge_style["padding_y_px"] = std::max<std::int64_t>(
      3, rounded(size * number_or(member(block, "padding_y_scale"), 0.1, "padding_y_scale")));
  badge_style["offset_x_px"] = rounded(size * number_or(member(block, "offset_x_scale"), -0.32, "offset_x_scale"));
  badge_style["offset_y_px"] = rounded(size * number_or(member(block, "offset_y_scale"), -0.96, "offset_y_scale"));
  badge_style["opacity"] = number_or(member(block, "opacity"), 0.96, "emphasis_badge opacity");

  Json layer = object_of({{"id", cue_prefix(cue) + "_badge"}, {"type", "emphasis_badge"}, {"role", "accent"}});
  make_room(layer, 20);
  layer["target_layer_id"] = required(target_layer, "id");
  const Json& target_slot_role = member(target_layer, "slot_role");
  // The slot role is the target's slot_role when set, else the target's role, else "subtitle".
  layer["target_slot_role"] = json_truthy(target_slot_role) ? target_slot_role
                              : has_key(target_layer, "role") ? target_layer["role"]
                                                              : Json("subtitle");
  layer["text"] = text_or(member(block, "text"), "HOT");
  layer["start_seconds"] = required(target_layer, "start_seconds");
  layer["end_seconds"] = required(target_layer, "end_seconds");
  // The badge leaves when the target's cue ends, not at the target's hold time.
  layer["hold_until_seconds"] = required(target_layer, "end_seconds");
  layer["position_mode"] = "target_offset";
  layer["position"] = required(target_layer, "position");
  layer["align"] = required(target_layer, "align");
  layer["style"] = std::move(badge_style);
  // The z index is configurable and defaults to 120, above the line and its other decorations.
  layer["z_index"] = integer_part(finite_value(member(block, "z_index"), 120.0));
  layer["reveal"] =
      block_animation(block, "reveal", object_of({{"type", "pop_fade"}, {"duration_ms", 160}, {"scale", 1.12}}));
  layer["exit"] = block_animation(block, "exit", fade_exit(100));
  return layer;
}

bool badge_requires_deferred_target(const Json& template_config) {
  // Any target type other than "text", including a misspelt one, defers the badge.
  return text_or(member(block_of(template_config, "emphasis_badge"), "target_layer_type"), "text") != "text";
}

const Json& badge_target_layer(const Json& layers, const Json& text_layer, const Json& template_config) {
  const std::string target_type =
      text_or(member(block_of(template_config, "emphasis_badge"), "target_layer_type"), "text");
  // The first layer of the wanted type wins; with none found, the badge falls back to the line.
  if (target_type == "text") return text_layer;
  for (const Json& layer : layers) {
    if (text_or(member(layer, "type"), "") == target_type) return layer;
  }
  return text_layer;
}

// ---------------------------------------------------------------------------------------------
// Accent text layers
// ---------------------------------------------------------------------------------------------

Json accent_text_layers_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                                 const Json& effect, const Json& template_config) {
  Json layers = Json::array();
  // Nothing is built unless accent_text is on for the effect's variant.
  if (!variant_enabled(template_config, "accent_text", effect_variant(effect))) return layers;
  const Json& block = block_of(template_config, "accent_text");
  const Json& raw_position = object_or_empty(member(block, "position"));
  const Json& stack = object_or_empty(member(block, "multi_text_stack"));
  const std::string mode = text_or(member(block, "text_source"), "first_highlight_term");
  const auto ranges = highlight_ranges(cue.text, effect);

  std::vector<std::string> terms;
  // Terms come from the whole line, the line minus its first highlight, or by default from each
  // non-empty highlight range.
  if (mode == "cue_text") {
    terms.push_back(cue.text);
  } else if (mode == "cue_text_without_first_highlight") {
    terms.push_back(text_without_first_range(cue.text, ranges));
  } else {
    for (const HighlightRange& range : ranges) {
      std::string term = text::slice(cue.text, range.start, range.end);
      if (!term.empty()) terms.push_back(std::move(term));
    }
  }
  if (terms.empty()) return layers;
  // Python slicing: a negative count drops that many terms from the end.
  const std::int64_t count = integer_part(finite_value(member(block, "max_terms"), 1.0));
  const auto total = static_cast<std::int64_t>(terms.size());
  const std::int64_t kept = count >= 0 ? std::min(count, total) : std::max<std::int64_t>(0, total + count);
  terms.resize(static_cast<std::size_t>(kept));

  const double size = number(required(style, "size_px"), "style size_px");
  const double stroke_width = number(required(style, "stroke_width_px"), "style stroke_width_px");
  const double start = number(required(text_layer, "start_seconds"), "start_seconds");
  const double end = number(required(text_layer, "end_seconds"), "end_seconds");
  // The accent stays for the block's hold_after past the cue's end, but no longer than the line
  // itself: with a line hold of 8, an end of 5 and hold_after 1.5, the result is 6.5.
  const double hold = std::min(float_value(member(text_layer, "hold_until_seconds"), end),
                               end + float_value(member(block, "hold_after_seconds"), 0.0));
  const Json& line_position = required(text_layer, "position");
  const double base_x = number_or(member(line_position, "x"), 0.5, "position x");
  // A line y of 0 counts as unset and gives 0.66.
  const double base_y = number_or(member(line_position, "y"), 0.66, "position y");
  const Json& reveal = member(block, "reveal");
  const Json& exit = member(block, "exit");
  // A set reveal or exit must be an object; anything else throws before any layer is built.
  if (json_truthy(reveal) && !reveal.is_object()) throw ScenePlanValueError("accent_text reveal is not an object");
  if (json_truthy(exit) && !exit.is_object()) throw ScenePlanValueError("accent_text exit is not an object");

  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto step = static_cast<double>(i);
    // Term i is stepped by i times the stack steps from the block's or the line's position, then
    // made safe. A base y of 0.66 with y_step -0.08 puts term 2 at 0.50.
    const Json position = safe_position(object_of({
        {"x", finite_value(member(raw_position, "x"), base_x) + finite_value(member(stack, "x_step"), 0.0) * step},
        {"y", finite_value(member(raw_position, "y"), base_y) + finite_value(member(stack, "y_step"), 0.0) * step},
        {"align", text_or(member(raw_position, "align"), text_or(member(text_layer, "align"), "center"))}}));

    Json accent_style = object_with_room(20);
    accent_style["font"] = required(style, "font");
    // The size defaults to 1.34 times the line's size, so at 48 px an accent term is
    // rounded(64.32) = 64 px.
    accent_style["size_px"] = rounded(size * finite_value(member(block, "size_scale"), 1.34));
    accent_style["fill"] = text_or(member(block, "fill"), "#FACC15");
    const Json& stroke = member(block, "stroke");
    accent_style["stroke"] = json_text(json_truthy(stroke) ? stroke : required(style, "stroke"));
    // The larger of the additive and the scaled stroke wins: 4 + 2 = 6 against rounded(4 × 1.2) =
    // 5 gives 6.
    accent_style["stroke_width_px"] =
        std::max(integer_part(stroke_width + finite_value(member(block, "stroke_width_add_px"), 0.0)),
                 rounded(stroke_width * finite_value(member(block, "stroke_width_scale"), 1.0)));
    // The block's opacity when it reads as a number, else the style's opacity as it stands.
    accent_style["opacity"] = float_value(member(block, "opacity"), required(style, "opacity"));
    accent_style["offset_x_px"] = rounded(size * finite_value(member(block, "offset_x_scale"), 0.0));
    accent_style["offset_y_px"] = rounded(size * finite_value(member(block, "offset_y_scale"), 0.0));
    add_shadow_style(accent_style, block);

    Json layer = object_with_room(32);
    layer["id"] = cue_prefix(cue) + "_accent_text_" + std::to_string(i);
    layer["type"] = "accent_text";
    layer["role"] = "template_accent";
    layer["source"] = "template";
    layer["target_layer_id"] = required(text_layer, "id");
    layer["target_slot_role"] = has_key(text_layer, "slot_role") ? text_layer["slot_role"] : Json("subtitle");
    layer["cue_index"] = cue.index;
    layer["text"] = terms[i];
    // Each term enters entry_delay_seconds after the one before it.
    layer["start_seconds"] = start + float_value(member(block, "entry_delay_seconds"), 0.0) * step;
    layer["end_seconds"] = required(text_layer, "end_seconds");
    layer["hold_until_seconds"] = hold;
    layer["position_mode"] = text_or(member(block, "position_mode"), "absolute");
    layer["position"] = position;
    layer["anchor"] = centre_anchor();
    layer["align"] = position["align"];
    layer["style"] = std::move(accent_style);
    layer["z_index"] = integer_part(finite_value(member(block, "z_index"), 145.0));
    layer["reveal"] =
        json_truthy(reveal) ? reveal : object_of({{"type", "char_stagger"}, {"delay_ms", 70}, {"duration_ms", 130}});
    layer["exit"] = json_truthy(exit) ? exit : fade_exit(120);
    // Accent terms carry no spans, so their text shows without per-range styling.
    layer["spans"] = Json::array();
    layers.push_back(std::move(layer));
  }
  return layers;
}

std::string text_without_first_range(std::string_view text, const std::vector<HighlightRange>& ranges) {
  // Without ranges the text comes back unchanged.
  if (ranges.empty()) return std::string(text);
  const std::u32string chars = text::decode_utf8(text);
  const auto length = static_cast<std::int64_t>(chars.size());
  // Ranges are clamped to the code point length, and the end is never before the start, so
  // out-of-range or reversed ranges remove nothing or only the tail.
  const auto clip = [length](std::int64_t at) { return static_cast<std::size_t>(std::clamp<std::int64_t>(at, 0, length)); };
  const std::size_t start = clip(ranges.front().start);
  const std::size_t end = std::max(start, clip(ranges.front().end));
  std::u32string joined = chars.substr(0, start) + chars.substr(end);
  return text::encode_utf8(text::trim(std::u32string_view(joined)));
}

// ---------------------------------------------------------------------------------------------
// Stage keyword constraints and the follower sync
// ---------------------------------------------------------------------------------------------

namespace {

bool is_subtitle_text_layer(const Json& layer) {
  // Only subtitle text layers with an object position count as lines here.
  return text_or(member(layer, "type"), "") == "text" && text_or(member(layer, "role"), "") == "subtitle" &&
         member(layer, "position").is_object();
}

}  // namespace

void apply_stage_keyword_layout_constraints(Json& layers) {
  // The smallest y belongs to the highest line on screen.
  std::optional<double> min_text_y;
  for (const Json& layer : layers) {
    if (!is_subtitle_text_layer(layer)) continue;
    const double y = anchor_y(layer["position"]);
    if (!min_text_y || y < *min_text_y) min_text_y = y;
  }
  // Without any subtitle line there is nothing to keep keywords above.
  if (!min_text_y) return;
  for (Json& layer : layers) {
    if (text_or(member(layer, "type"), "") != "keyword_text") continue;
    if (text_or(member(layer, "position_mode"), "") != "stage") continue;
    const Json& constraints = object_or_empty(member(layer, "layout_constraints"));
    if (text_or(member(constraints, "strategy"), "") != "above_text_layers") continue;
    // A keyword's y may not exceed the top line's y minus the gap. With a line at 0.7 and a gap of
    // 0.1, a keyword at 0.65 moves to 0.6, while one at 0.55 stays.
    const double max_keyword_y = *min_text_y - finite_value(member(constraints, "min_gap_y"), 0.0);
    const Json& old_position = object_or_empty(member(layer, "position"));
    if (anchor_y(old_position) <= max_keyword_y) continue;
    Json position = old_position;
    // The new y is clamped into the safe area's top and bottom, which can leave it below the limit
    // when the limit lies above the safe top.
    position["y"] = std::min(std::max(max_keyword_y, SAFE_AREA.top), SAFE_AREA.bottom);
    layer["position"] = std::move(position);
  }
}

namespace {

// Which layers still hold one position object between them. A follower built from a layer's
// position shares it until something gives it a new one; the scene planner only ever replaces
// positions, so a follower whose position still equals its source's holds the same object.
class SharedPositions {
 public:
  // group_ starts at -1 for every layer: no shared position until grouped below.
  explicit SharedPositions(const Json& layers) : group_(layers.size(), -1) {
    const std::size_t count = layers.size();
    // Ids are read in place; the rare id that is not text is written out once and kept here.
    std::deque<std::string> written_ids;
    std::unordered_map<std::string_view, std::size_t> by_id;
    by_id.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Json& id = member(layers[i], "id");
      // For repeated ids, emplace keeps the first layer that holds the id.
      if (!id.is_null()) by_id.emplace(id_text(id, written_ids), i);
    }
    std::vector<std::optional<std::size_t>> source(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (!built_from_target(layers[i])) continue;
      const Json& target = member(layers[i], "target_layer_id");
      if (target.is_null()) continue;
      const auto found = by_id.find(id_text(target, written_ids));
      // A layer naming itself as its target gets no source.
      if (found != by_id.end() && found->second != i) source[i] = found->second;
    }
    // Roots: follow the sources (a chain is at most keyword plate -> keyword -> text).
    std::vector<std::size_t> root(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = i;
      // At most `count` steps, so a cycle of targets ends instead of looping.
      for (std::size_t steps = 0; source[at] && steps < count; ++steps) at = *source[at];
      root[i] = at;
    }
    // Layers of one root with equal positions share one: bucket them by root and position value
    // (one pass, each layer compared only with the first layer of each value in its bucket).
    std::unordered_map<std::size_t, std::vector<std::size_t>> firsts;  // bucket -> first layer of each value
    std::vector<std::vector<std::size_t>> equal(count);                 // first layer -> the layers equal to it
    firsts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Json& position = member(layers[i], "position");
      if (!position.is_object()) continue;
      // Layers without an object position are never grouped. Bucket collisions are harmless,
      // because the comparison below checks root and full equality.
      const std::size_t bucket = position_bucket(position, root[i]);
      std::vector<std::size_t>& candidates = firsts[bucket];
      const auto same = std::find_if(candidates.begin(), candidates.end(), [&](std::size_t first) {
        return root[first] == root[i] && layers[first]["position"] == position;
      });
      if (same == candidates.end()) {
        candidates.push_back(i);
        equal[i].push_back(i);
      } else {
        equal[*same].push_back(i);
      }
    }
    for (std::vector<std::size_t>& layers_of_value : equal) {
      // Only values held by two or more layers form a group; a group's number is its index in
      // members_.
      if (layers_of_value.size() < 2) continue;
      const int group = static_cast<int>(members_.size());
      for (const std::size_t index : layers_of_value) group_[index] = group;
      members_.push_back(std::move(layers_of_value));
    }
    source_ = std::move(source);
  }

  // After an in-place change of layer `index`'s position, every layer sharing it sees the change.
  void propagate(Json& layers, std::size_t index) const {
    // A layer outside any group has nothing to propagate to.
    const int group = group_[index];
    if (group < 0) return;
    const Json& position = layers[index]["position"];
    for (const std::size_t j : members_[static_cast<std::size_t>(group)]) {
      // members_ never shrinks, so the group_ check skips layers that were detached or split off
      // since.
      if (j != index && group_[j] == group) layers[j]["position"] = position;
    }
  }

  // The layer got a position object of its own.
  void detach(std::size_t index) { group_[index] = -1; }

  // The layer gets a copy of its position that the layers built from it keep sharing, so moving
  // it leaves the layer it was built from (and that layer's other followers) in place.
  void split(std::size_t index) {
    // Example: a line T, a keyword K built from T, and K's plate P all share a group. split(K)
    // moves K and P into a new group, so fitting K moves P with it and leaves T where it is.
    const int old_group = group_[index];
    if (old_group < 0) return;
    const int own_group = static_cast<int>(members_.size());
    std::vector<std::size_t> own{index};
    for (const std::size_t j : members_[static_cast<std::size_t>(old_group)]) {
      if (group_[j] == old_group && source_[j] == index) own.push_back(j);
    }
    for (const std::size_t j : own) group_[j] = own_group;
    members_.push_back(std::move(own));
  }

 private:
  // Equal positions land in one bucket: numbers are hashed by value, so 1 and 1.0 agree as they
  // do under ==.
  static std::size_t position_bucket(const Json& position, std::size_t root) {
    std::size_t bucket = root * 0x9E3779B97F4A7C15ULL;
    for (const char* key : {"x", "y"}) {
      const Json& value = member(position, key);
      // x or y that are not numbers hash as 0, which only adds collisions that the equality check
      // resolves.
      const double number = value.is_number() ? value.get<double>() : 0.0;
      bucket = (bucket ^ std::hash<double>{}(number)) * 0x100000001B3ULL;
    }
    return bucket;
  }

  static std::string_view id_text(const Json& id, std::deque<std::string>& written) {
    if (id.is_string()) return id.get_ref<const std::string&>();
    return written.emplace_back(json_text(id));
  }

  static bool text_is(const Json& layer, std::string_view key, std::string_view wanted) {
    return values::text_is(member(layer, key), wanted);
  }

  static bool built_from_target(const Json& layer) {
    for (const std::string_view type :
         {"background_box", "accent_marker", "underline_sweep", "emphasis_badge", "keyword_backdrop"}) {
      if (text_is(layer, "type", type)) return true;
    }
    // Stage keywords have their own stage coordinates, and other layer types are never built from
    // a target.
    if (!text_is(layer, "type", "keyword_text") || text_is(layer, "position_mode", "stage")) return false;
    // A library keyword on a staggered slot got a re-aligned copy.
    if (text_is(layer, "source", "effect_library")) {
      return !text_is(layer, "target_slot_role", "rose_stagger_upper") &&
             !text_is(layer, "target_slot_role", "rose_stagger_lower");
    }
    return true;
  }

  std::vector<int> group_;                          // layer -> group, -1 for a position of its own
  std::vector<std::vector<std::size_t>> members_;  // group -> the layers that were ever in it
  std::vector<std::optional<std::size_t>> source_;
};

struct LayoutPass {
  Json& layers;
  double width;
  double height;
  SharedPositions* shared;  // null when the layer stands alone

  Box bounds_with_bottom(double bottom) const {
    // The safe-area object is read once and reused for every bounds computation.
    static const Json area = safe_area_json();
    return safe_bounds(width, height, area, bottom);
  }

  std::optional<Box> box(std::size_t index) const { return estimate_text_layer_box(layers[index], width, height); }

  double min_safe_bottom(const std::vector<std::size_t>& indexes) const {
    // `indexes` must not be empty; the stack's bottom is the lowest safe bottom among its layers,
    // that is the smallest value.
    double lowest = layer_safe_bottom(layers[indexes.front()]);
    for (std::size_t k = 1; k < indexes.size(); ++k) lowest = std::min(lowest, layer_safe_bottom(layers[indexes[k]]));
    return lowest;
  }

  // The layer's style object, made one when it is not.
  Json& style_of(std::size_t index) {
    Json& layer = layers[index];
    // A style or position that is not an object is replaced by an empty one before it is written.
    if (!member(layer, "style").is_object()) layer["style"] = Json::object();
    return layer["style"];
  }
  Json& position_of(std::size_t index) {
    Json& layer = layers[index];
    if (!member(layer, "position").is_object()) {
      layer["position"] = Json::object();
      // A new position object no longer holds the value the layer shared, so the layer leaves its
      // group.
      if (shared != nullptr) shared->detach(index);
    }
    return layer["position"];
  }
  // After the position moved: the layer's `align`, and every layer sharing the position.
  void moved(std::size_t index) {
    Json& layer = layers[index];
    // Moving can change which align applies, and the new position is copied to every layer still
    // sharing it.
    layer["align"] = align_after_move(layer["position"], layer);
    if (shared != nullptr) shared->propagate(layers, index);
  }

  void scale_style(std::size_t index, double factor, std::int64_t least_size) {
    Json& style = style_of(index);
    const double size = finite_value(member(style, "size_px"), 48.0);
    const double stroke_width = finite_value(member(style, "stroke_width_px"), 0.0);
    // Sizes are truncated and floored at `least_size`, and a positive stroke keeps at least 1 px.
    // With a factor of 0.9, 48 becomes 43 and a 4 px stroke becomes 3.
    style["size_px"] = std::max(least_size, integer_part(size * factor));
    style["stroke_width_px"] =
        stroke_width > 0 ? std::max<std::int64_t>(1, integer_part(stroke_width * factor)) : std::int64_t{0};
  }

  void fit(std::size_t index) {
    auto current = box(index);
    if (!current) return;
    const double bottom_limit = layer_safe_bottom(layers[index]);
    const Box bounds = bounds_with_bottom(bottom_limit);
    const double available_width = std::max(1.0, bounds.right - bounds.left);
    const double text_width = std::max(1.0, current->right - current->left);
    // Text wider than the safe width shrinks to fit first. At the 1 px floor it can stay wider,
    // and the left-edge check then takes priority.
    if (text_width > available_width) {
      scale_style(index, std::min(1.0, available_width / text_width), 1);
      current = box(index);
      if (!current) return;
    }
    double dx = 0.0;
    // The box is shifted just enough to bring the offending edge inside. On a 1080 px canvas with
    // a safe left edge at 64.8 px, a box starting at 40 px moves 24.8 px, so x grows by 24.8 /
    // 1080 ≈ 0.023.
    if (current->left < bounds.left) {
      dx = bounds.left - current->left;
    } else if (current->right > bounds.right) {
      dx = bounds.right - current->right;
    }
    double dy = 0.0;
    if (current->top < bounds.top) {
      dy = bounds.top - current->top;
    } else if (current->bottom > bounds.bottom) {
      dy = bounds.bottom - current->bottom;
    }
    if (dx == 0.0 && dy == 0.0) return;
    Json& position = position_of(index);
    const double x = float_value(member(position, "x"), 0.5) + dx / std::max(width, 1.0);
    const double y = float_value(member(position, "y"), 0.66) + dy / std::max(height, 1.0);
    // The shifted centre is clamped to SAFE_AREA fractions and the layer's own bottom limit, and a
    // move is recorded only when the box was out of bounds.
    position["x"] = std::min(std::max(x, SAFE_AREA.left), SAFE_AREA.right);
    position["y"] = std::min(std::max(y, SAFE_AREA.top), bottom_limit);
    moved(index);
  }

  void separate(const std::vector<std::size_t>& text_layers) {
    if (text_layers.size() < 2) return;
    std::vector<std::size_t> ordered = text_layers;
    std::vector<std::pair<double, std::size_t>> keyed;
    for (const std::size_t index : ordered) {
      keyed.emplace_back(float_value(member(object_or_empty(member(layers[index], "position")), "y"), 0.66), index);
    }
    // Lines are handled from the top of the screen down; the stable sort keeps the list order
    // among lines at equal y.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < keyed.size(); ++k) ordered[k] = keyed[k].second;

    const Box bounds = bounds_with_bottom(min_safe_bottom(ordered));
    // The gap is at least 8 px, or 1.2% of the height when larger: 23.04 px on a 1920 px tall
    // canvas.
    const double min_gap_px = std::max(8.0, 0.012 * height);
    for (std::size_t k = 1; k < ordered.size(); ++k) {
      const auto previous = box(ordered[k - 1]);
      const auto current = box(ordered[k]);
      if (!previous || !current) continue;
      if (!boxes_overlap(*previous, *current, 0.2)) continue;
      const double vertical_overlap =
          std::min(previous->bottom, current->bottom) - std::max(previous->top, current->top);
      const double current_height = std::max(1.0, current->bottom - current->top);
      // Only pairs that overlap by at least 20% of the smaller area and share at least 72% of the
      // lower line's height count as stacked on each other.
      if (vertical_overlap / current_height < 0.72) continue;
      const double needed_shift_px = previous->bottom + min_gap_px - current->top;
      if (needed_shift_px <= 0) continue;
      const std::size_t index = ordered[k];
      // Read before the move: the line's current y, capped at SAFE_AREA.bottom, is the upper limit
      // for its new centre.
      const double center_bottom = layer_center_bottom(layers[index]);
      Json& position = position_of(index);
      const double shifted_y = float_value(member(position, "y"), 0.66) + needed_shift_px / std::max(height, 1.0);
      const double h = current->bottom - current->top;
      const double max_center_y = std::min((bounds.bottom - h / 2) / std::max(height, 1.0), center_bottom);
      const double min_center_y = (bounds.top + h / 2) / std::max(height, 1.0);
      // The new centre lies between the safe top plus half the height and the lower of the safe
      // bottom minus half the height and the line's earlier y.
      position["y"] = std::min(std::max(shifted_y, min_center_y), max_center_y);
      moved(index);
      fit(index);
    }
    // Lines that still overlap after the shifts are shrunk and restacked.
    compress(ordered);
  }

  void compress(const std::vector<std::size_t>& stack) {
    if (stack.size() < 2) return;
    // At most four rounds, each shrinking every line by 10% (never below 18 px) and restacking it,
    // until no neighbouring pair overlaps by 20%.
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::vector<Box> boxes;
      for (const std::size_t index : stack) {
        const auto measured = box(index);
        // A layer that has lost its text has no box, and the stack is then left as it is.
        if (!measured) return;
        boxes.push_back(*measured);
      }
      bool overlapping = false;
      for (std::size_t k = 0; k + 1 < boxes.size() && !overlapping; ++k) {
        overlapping = boxes_overlap(boxes[k], boxes[k + 1], 0.2);
      }
      if (!overlapping) return;
      for (const std::size_t index : stack) scale_style(index, 0.9, 18);
      spread(stack);
    }
  }

  void spread(const std::vector<std::size_t>& stack) {
    const Box bounds = bounds_with_bottom(min_safe_bottom(stack));
    std::vector<double> heights;
    double lowest_bottom = 0.0;
    for (std::size_t k = 0; k < stack.size(); ++k) {
      const auto measured = box(stack[k]);
      if (!measured) return;
      heights.push_back(measured->bottom - measured->top);
      lowest_bottom = k == 0 ? measured->bottom : std::max(lowest_bottom, measured->bottom);
    }
    const double min_gap_px = std::max(8.0, 0.012 * height);
    double total_height = 0.0;
    for (const double h : heights) total_height += h;
    total_height += min_gap_px * static_cast<double>(stack.size() - 1);
    const double available_height = bounds.bottom - bounds.top;
    // The stack ends at the lowest current box bottom, or at the safe bottom when that is higher.
    const double desired_bottom = std::min(bounds.bottom, lowest_bottom);
    double top = desired_bottom - total_height;
    // A stack taller than the safe height starts at the safe top; otherwise it is kept inside the
    // area. Two 60 px lines with a 23.04 px gap, ending at 1500 px, start at 1356.96 px.
    if (total_height > available_height) {
      top = bounds.top;
    } else {
      top = std::min(std::max(top, bounds.top), bounds.bottom - total_height);
    }
    for (std::size_t k = 0; k < stack.size(); ++k) {
      Json& position = position_of(stack[k]);
      // Positions are centres, so each layer's y is its top plus half its height, over the canvas
      // height.
      position["y"] = (top + heights[k] / 2) / std::max(height, 1.0);
      moved(stack[k]);
      top += heights[k] + min_gap_px;
      // Each layer is fitted again in case its new y or width leaves the safe area.
      fit(stack[k]);
    }
  }
};

bool has_objects(const Json& layer) {
  return member(layer, "position").is_object() && member(layer, "style").is_object();
}

}  // namespace

namespace {

// The sync; returns the indexes of the layers it gave a new position.
std::vector<std::size_t> sync_followers(Json& layers, const std::vector<std::size_t>& text_layer_indexes) {
  std::vector<std::size_t> synced;
  // A later text layer with the same id or cue index replaces an earlier one as the target.
  std::map<std::string, std::size_t> by_id;
  std::map<std::int64_t, std::size_t> by_cue;
  for (const std::size_t index : text_layer_indexes) {
    const Json& layer = layers[index];
    by_id[json_text(member(layer, "id"))] = index;
    const Json& cue_index = member(layer, "cue_index");
    if (cue_index.is_null()) continue;
    if (const auto key = json_to_int(cue_index)) by_cue[*key] = index;
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (std::find(text_layer_indexes.begin(), text_layer_indexes.end(), i) != text_layer_indexes.end()) continue;
    Json& layer = layers[i];
    const std::string type = text_or(member(layer, "type"), "");
    // Keyword and accent texts keep their own positions; they are fitted separately as floating
    // layers.
    if (type == "keyword_text" || type == "accent_text") continue;
    std::optional<std::size_t> target;
    const std::string target_id = text_or(member(layer, "target_layer_id"), "");
    if (!target_id.empty()) {
      if (const auto found = by_id.find(target_id); found != by_id.end()) target = found->second;
    }
    // Without a matching target id, a layer falls back to the text layer of its cue index.
    if (!target) {
      const Json& cue_index = member(layer, "cue_index");
      if (!cue_index.is_null()) {
        if (const auto key = json_to_int(cue_index)) {
          if (const auto found = by_cue.find(*key); found != by_cue.end()) target = found->second;
        }
      }
    }
    // Stage layers use stage coordinates and are not synced to their line.
    if (!target || text_or(member(layer, "position_mode"), "") == "stage") continue;
    const Json& text_layer = layers[*target];
    // The whole position is copied. The line's align is taken when it has one; otherwise the
    // follower keeps its own, or "center".
    layer["position"] = object_or_empty(member(text_layer, "position"));
    if (has_key(text_layer, "align")) {
      layer["align"] = text_layer["align"];
    } else if (!has_key(layer, "align")) {
      layer["align"] = "center";
    }
    synced.push_back(i);
  }
  return synced;
}

}  // namespace

void sync_following_layers_to_text(Json& layers, const std::vector<std::size_t>& text_layer_indexes) {
  sync_followers(layers, text_layer_indexes);
}

void apply_scene_layout_safety(Json& layers, double width, double height) {
  // Sharing is worked out before anything moves, because the grouping compares positions as built.
  SharedPositions shared(layers);
  LayoutPass pass{layers, width, height, &shared};
  std::vector<std::size_t> text_layers;
  std::vector<std::size_t> floating;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Json& layer = layers[i];
    if (!has_objects(layer)) continue;
    const std::string type = text_or(member(layer, "type"), "");
    if (type == "text" && text_or(member(layer, "role"), "") == "subtitle") text_layers.push_back(i);
  }
  if (!text_layers.empty()) {
    // Each line is fitted, the lines are pulled apart, and each is fitted again because separating
    // can push a line out of bounds.
    for (const std::size_t index : text_layers) pass.fit(index);
    pass.separate(text_layers);
    for (const std::size_t index : text_layers) pass.fit(index);
    // The followers get position objects of their own from here on.
    for (const std::size_t index : sync_followers(layers, text_layers)) shared.detach(index);
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Json& layer = layers[i];
    const std::string type = text_or(member(layer, "type"), "");
    if ((type == "keyword_text" || type == "accent_text") && has_objects(layer)) floating.push_back(i);
  }
  // Fitting a keyword or accent never drags the line away from its box and other followers.
  for (const std::size_t index : floating) {
    // Splitting first keeps a keyword's plate moving with the keyword while the line stays put.
    shared.split(index);
    pass.fit(index);
  }
}

void fit_text_layer_inside_safe_area(Json& layer, double width, double height) {
  // The layer is moved into a one-element list and back, with no sharing, so only this layer
  // changes.
  Json layers = Json::array({std::move(layer)});
  LayoutPass pass{layers, width, height, nullptr};
  pass.fit(0);
  layer = std::move(layers[0]);
}

double layer_safe_bottom(const Json& layer) {
  const Json& safety = object_or_empty(member(layer, "layout_safety"));
  // A missing or non-finite bottom gives SAFE_AREA.bottom, and any value is kept within
  // SAFE_AREA's top and bottom.
  return std::min(std::max(finite_value(member(safety, "bottom"), SAFE_AREA.bottom), SAFE_AREA.top),
                  SAFE_AREA.bottom);
}

double layer_center_bottom(const Json& layer) {
  const Json& position = object_or_empty(member(layer, "position"));
  // A missing y reads as SAFE_AREA.bottom, and a larger y is capped there.
  return std::min(float_value(member(position, "y"), SAFE_AREA.bottom), SAFE_AREA.bottom);
}

}  // namespace tavirel_api::subtitle_scenes
