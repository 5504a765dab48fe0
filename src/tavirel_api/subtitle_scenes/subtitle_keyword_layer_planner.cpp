/*
 * Builds the keyword layers that a subtitle scene plan lays over a cue's text layer, from two
 * template blocks. keyword_layer makes one keyword_text layer per highlight range, each optionally
 * preceded by a keyword_backdrop plate; framework_keyword_layer makes at most one layer, for the
 * first range, and only when the effect's id is enabled. Sizes, strokes and offsets grow from the
 * line's style. Timings start from the text layer, are staggered per keyword and can be held past
 * its end. Positions either follow the line or are placed on the stage and clamped into SAFE_AREA.
 * Around these sit the keyword_hold checks: whether the term can stand detached from its sentence,
 * the fallback effect when it cannot, and the base text with the term cut out.
 */
#include "tavirel_api/subtitle_scenes/subtitle_keyword_layer_planner.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_layout_geometry.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_span_planner.hpp"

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

// "as a number": strict.
double number(const Json& value, std::string_view what) { return strict_float(value, what); }
// A set value converted strictly, else the default.
double number_or(const Json& value, double fallback, std::string_view what) {
  // An empty value (null, false, zero, empty text) takes the default without conversion, so an
  // explicit size_multiplier of 0 reads as 1.0. A set value goes through strict_float with `what`
  // naming it. A non-finite result such as inf also falls back, so it never reaches a size.
  if (!json_truthy(value)) return fallback;
  const double number = strict_float(value, what);
  return std::isfinite(number) ? number : fallback;
}

// Prefix of every layer id built here: cue 7 gives cue_7, then keyword and backdrop suffixes
// follow, so ids stay distinct per cue and keyword index.
std::string cue_prefix(const SubtitleCue& cue) { return "cue_" + std::to_string(cue.index); }

// The code points [start, end) of a text, clipped like a slice.
std::u32string slice(const std::u32string& text, std::int64_t start, std::int64_t end) {
  // Bounds clamp into [0, length] with no negative wrap-around, and start ≥ end gives an empty
  // text. For example, "abc" sliced from -1 to 2 gives "ab".
  const auto length = static_cast<std::int64_t>(text.size());
  const std::int64_t from = std::clamp<std::int64_t>(start, 0, length);
  const std::int64_t to = std::clamp<std::int64_t>(end, 0, length);
  if (from >= to) return {};
  return text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

const Json& default_keyword_exit() {
  // Built once; a fade over 120 ms, used whenever a block gives no truthy exit.
  static const Json exit = Json{{"type", "fade"}, {"duration_ms", 120}};
  return exit;
}

// The reveal of a keyword: the configured one, with the intensity's `reveal_scale` for the two
// reveal types that scale.
Json scaled_keyword_reveal(const Json& block, const Json& effect, const Json& intensity) {
  // keyword_reveal returns its own copy, so setting the scale below leaves the template config
  // unchanged; the scale changes only when the intensity sets reveal_scale and the type is impact
  // or pop_fade.
  Json reveal = keyword_reveal(block, effect);
  const Json& reveal_scale = member(intensity, "reveal_scale");
  const Json& type = member(reveal, "type");
  if (!reveal_scale.is_null() && type.is_string() &&
      (type.get_ref<const std::string&>() == "impact" || type.get_ref<const std::string&>() == "pop_fade")) {
    reveal["scale"] = number(reveal_scale, "intensity.reveal_scale");
  }
  return reveal;
}

// The text layer's time the keyword holds from: its hold for the scene scope, else its end.
double keyword_hold(const Json& block, const Json& lifecycle, const Json& text_layer) {
  // `lifecycle` is the normalised object from keyword_lifecycle, so hold_scope is cue, scene or
  // time. Only scene bases the hold on hold_until_seconds; time uses end_seconds like cue.
  // hold_after_seconds is then added: end 4.0 with 0.5 after gives 4.5.
  const bool scene_scope = lifecycle["hold_scope"] == "scene";
  const Json& base = required(text_layer, scene_scope ? "hold_until_seconds" : "end_seconds");
  return keyword_hold_until_seconds(block, number(base, "text layer hold time"));
}

double keyword_start(const Json& block, const Json& text_layer, std::int64_t keyword_index) {
  // Staggers each keyword by its index but never past the line's end. Start 2.0, delay 0.3 and
  // index 3 give 2.9; an end at 2.5 caps it to 2.5.
  return std::min(number(required(text_layer, "start_seconds"), "start_seconds") +
                      keyword_entry_delay_seconds(block, keyword_index),
                  number(required(text_layer, "end_seconds"), "end_seconds"));
}

// The larger of int(size + add) and round(size × scale), the keyword layers' size rule.
std::int64_t grown_size(double size, const Json& add, double default_add, const Json& scale, double default_scale,
                        std::string_view what) {
  // Line size 40 with the keyword defaults (add 10, scale 1.28) gives max(int(50), round(51.2)) =
  // 51. An add or scale of 0 counts as unset and takes its default.
  return std::max(integer_part(size + number_or(add, default_add, what)),
                  rounded(size * number_or(scale, default_scale, what)));
}

Json slot_role_of(const Json& text_layer) {
  // A present key is copied as it is, even when null; only a missing key gives subtitle.
  return has_key(text_layer, "slot_role") ? text_layer["slot_role"] : Json("subtitle");
}

Json align_for(const Json& position, const Json& text_layer) {
  // The position's own align wins; otherwise the text layer must carry an align, read through
  // required.
  return has_key(position, "align") ? position["align"] : required(text_layer, "align");
}

void append_shadow(Json& style, const Json& block) { add_shadow_style(style, block); }

// A stage position kept as numbers between its steps: the object is built once, at the end.
struct StagePoint {
  double x;
  double y;
  std::string align;
};

// x kept across the safe area, y between its top and `bottom`.
StagePoint clamped_point(double x, double y, std::string align, double bottom = SAFE_AREA.bottom) {
  // x is kept within [left, right] and y within [top, bottom]. bottom is SAFE_AREA.bottom unless
  // safe_position passes another limit.
  return {std::min(std::max(x, SAFE_AREA.left), SAFE_AREA.right), std::min(std::max(y, SAFE_AREA.top), bottom),
          std::move(align)};
}

// A computed coordinate as a safe position reads it back: zero and non-finite values are unset.
double safe_coordinate(double value, double unset) { return value == 0.0 || !std::isfinite(value) ? unset : value; }

StagePoint safe_point(double x, double y, std::string align) {
  // Zero counts as unset here, so a computed coordinate that lands exactly on 0 becomes 0.5 or
  // 0.66 before clamping. This matches safe_position, where a falsy 0 is replaced the same way.
  return clamped_point(safe_coordinate(x, 0.5), safe_coordinate(y, 0.66), std::move(align));
}

Json json_of(StagePoint point) {
  return object_of({{"x", point.x}, {"y", point.y}, {"align", std::move(point.align)}});
}

StagePoint relative_stage_point(const Json& raw_position, const Json& fallback_position, const Json& template_config) {
  const Json& fallback_x = member(fallback_position, "x");
  const Json& fallback_y = member(fallback_position, "y");
  // The line's own position supplies the base; missing or empty coordinates default to 0.5 and
  // 0.66.
  const double base_x = json_truthy(fallback_x) ? strict_float(fallback_x, "position x") : 0.5;
  const double base_y = json_truthy(fallback_y) ? strict_float(fallback_y, "position y") : 0.66;
  const double anchor = template_anchor_y_value(template_config, base_y);
  const double x = anchor_relative_x(member(raw_position, "x"), Json(base_x), 0.5);
  const double y = anchor_relative_y(member(raw_position, "y"), Json(base_y), anchor);
  // Align comes from the raw position, then the fallback position, then center. The point then
  // passes through safe_point, so it lies inside the safe area.
  return safe_point(x, y, text_or(member(raw_position, "align"), text_or(member(fallback_position, "align"), "center")));
}

}  // namespace

Json keyword_lifecycle(const Json& keyword_config) {
  // The output carries only hold_scope, so other lifecycle keys such as hold_after_seconds are
  // read from the keyword config itself.
  const Json& lifecycle = object_or_empty(member(keyword_config, "lifecycle"));
  std::string scope = text_or(member(lifecycle, "hold_scope"), "cue");
  // Any other scope, including a missing or non-text one, becomes cue.
  if (scope != "cue" && scope != "scene" && scope != "time") scope = "cue";
  return object_of({{"hold_scope", scope}});
}

Json keyword_layout_constraints(const Json& keyword_config) {
  const Json& constraints = object_or_empty(member(keyword_config, "layout_constraints"));
  const std::string strategy = text_or(member(constraints, "strategy"), "");
  // Only the above_text_layers strategy yields constraints. Any other strategy gives an empty
  // object, and the layer builders then attach nothing.
  if (strategy != "above_text_layers") return Json::object();
  const Json& roles = member(constraints, "avoid_roles");
  Json avoid_roles = Json::array();
  if (roles.is_array()) {
    // Each role is turned into text. A missing or non-list avoid_roles means avoiding subtitle
    // only.
    for (const Json& role : roles) avoid_roles.push_back(json_text(role));
  } else {
    avoid_roles.push_back("subtitle");
  }
  return object_of({{"avoid_roles", std::move(avoid_roles)},
                    {"min_gap_y", float_value(member(constraints, "min_gap_y"), 0.1)},
                    {"strategy", strategy}});
}

double keyword_entry_delay_seconds(const Json& keyword_config, std::int64_t keyword_index) {
  const Json& sequence = object_or_empty(member(keyword_config, "entry_sequence"));
  const Json& enabled = member(sequence, "enabled");
  // Only a boolean false switches the sequence off; a missing key or any other value leaves it on.
  if (enabled.is_boolean() && !enabled.get<bool>()) return 0.0;
  const double delay = float_value(member(sequence, "delay_seconds"), 0.0);
  // A negative delay or a negative index counts as zero. A delay of 0.12 at index 2 gives 0.24
  // seconds.
  return std::max(delay, 0.0) * static_cast<double>(std::max<std::int64_t>(keyword_index, 0));
}

double keyword_hold_until_seconds(const Json& keyword_config, double base_hold_until_seconds) {
  const Json& lifecycle = object_or_empty(member(keyword_config, "lifecycle"));
  // A negative hold_after_seconds is ignored, so the hold is never shortened below its base.
  return base_hold_until_seconds + std::max(float_value(member(lifecycle, "hold_after_seconds"), 0.0), 0.0);
}

Json keyword_intensity(const Json& keyword_config, const Json& effect) {
  const Json& intensity = member(keyword_config, "intensity");
  if (!intensity.is_object()) return Json::object();
  // The effect's intensity name picks an entry; it is medium when the effect is not an object or
  // names none.
  const std::string name = effect.is_object() ? text_or(member(effect, "intensity"), "medium") : "medium";
  if (const Json& entry = member(intensity, name); entry.is_object()) return entry;
  // An unknown or non-object entry falls back to medium, then to an empty object, so callers
  // always get an object.
  if (const Json& medium = member(intensity, "medium"); medium.is_object()) return medium;
  return Json::object();
}

Json keyword_reveal(const Json& keyword_config, const Json& effect) {
  const std::string motion = effect.is_object() ? text_or(member(effect, "motion"), "") : "";
  const Json& motion_reveals = member(keyword_config, "motion_reveals");
  if (motion_reveals.is_object()) {
    // Precedence: a reveal for the effect's motion, then the block's reveal, then a pop_fade of
    // 220 ms at scale 1.18.
    if (const Json& entry = member(motion_reveals, motion); entry.is_object()) return entry;
  }
  const Json& reveal = member(keyword_config, "reveal");
  if (json_truthy(reveal)) {
    // A truthy reveal that is not an object throws ScenePlanValueError rather than being replaced
    // by the default.
    if (!reveal.is_object()) throw ScenePlanValueError("keyword reveal is not an object: " + json_text(reveal));
    return reveal;
  }
  static const Json pop_fade = Json{{"type", "pop_fade"}, {"duration_ms", 220}, {"scale", 1.18}};
  return pop_fade;
}

Json shadow_style(const Json& style_config) {
  Json shadow = Json::object();
  add_shadow_style(shadow, style_config);
  return shadow;
}

void add_shadow_style(Json& target, const Json& style_config) {
  // The colour is copied only when truthy.
  if (const Json& color = member(style_config, "shadow_color"); json_truthy(color)) {
    target["shadow_color"] = json_text(color);
  }
  for (const char* key : {"shadow_blur_px", "shadow_offset_x_px", "shadow_offset_y_px"}) {
    const Json& value = member(style_config, key);
    // Each numeric key is copied whenever present and not null, through float_value with a default
    // of 0.0. Keys absent from the config stay absent from the style.
    if (!value.is_null()) target[key] = float_value(value, 0.0);
  }
}

Json safe_position(const Json& position, std::optional<double> bottom) {
  const Json& raw_x = member(position, "x");
  const Json& raw_y = member(position, "y");
  double x = json_truthy(raw_x) ? strict_float(raw_x, "position x") : 0.5;
  if (!std::isfinite(x)) x = 0.5;  // like an unset value: nothing non-finite reaches the plan
  double y = json_truthy(raw_y) ? strict_float(raw_y, "position y") : 0.66;
  if (!std::isfinite(y)) y = 0.66;
  // `bottom` lets a caller move the lower limit for y; without it SAFE_AREA.bottom applies.
  return json_of(clamped_point(x, y, text_or(member(position, "align"), "center"), bottom.value_or(SAFE_AREA.bottom)));
}

double template_anchor_y_value(const Json& template_config, double /*fallback_y*/) {
  // The second parameter is not read, so the anchor is the template's position_base_y or 0.66,
  // whatever the line's y.
  return float_value(member(template_config, "position_base_y"), 0.66);
}

Json relative_stage_position(const Json& raw_position, const Json& fallback_position, const Json& template_config) {
  return json_of(relative_stage_point(raw_position, fallback_position, template_config));
}

Json keyword_stage_position(const Json& keyword_config, const Json& fallback_position, const Json& template_config,
                            std::int64_t keyword_index) {
  const Json& raw = object_or_empty(member(keyword_config, "stage_position"));
  const Json& stack = object_or_empty(member(keyword_config, "multi_keyword_stack"));
  const double y_step = float_value(member(stack, "y_step"), 0.055);
  const double x_step = float_value(member(stack, "x_step"), 0.0);
  // Keywords stack downward unless direction is up, which flips the y step.
  const double sign = text_or(member(stack, "direction"), "down") == "up" ? -1.0 : 1.0;
  StagePoint point = relative_stage_point(raw, fallback_position, template_config);
  const auto index = static_cast<double>(keyword_index);
  // The base point is already clamped, then each index shifts it and it is clamped again. Base y
  // 0.30, y_step 0.055, index 2 and direction up give 0.19.
  return json_of(safe_point(point.x + x_step * index, point.y + sign * y_step * index, std::move(point.align)));
}

Json template_keyword_layers_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                                      const Json& effect, const Json& template_config) {
  Json layers = Json::array();
  // When the template's keyword_layer is not enabled for this effect's variant, the cue gets no
  // keyword layers.
  if (!variant_enabled(template_config, "keyword_layer", effect_variant(effect))) return layers;
  const Json& block = template_config["keyword_layer"];
  const Json intensity = keyword_intensity(block, effect);
  const std::u32string cue_text = text::decode_utf8(cue.text);
  // The ranges are used as code point offsets, which is why the decoded text is sliced rather than
  // the UTF-8 bytes.
  const auto ranges = highlight_ranges(cue.text, effect);
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const auto keyword_index = static_cast<std::int64_t>(k);
    const std::u32string term = slice(cue_text, ranges[k].start, ranges[k].end);
    // A range that clips to nothing is skipped, but its index is still used up, so ids and stagger
    // delays can have gaps.
    if (term.empty()) continue;
    const double line_size = number(required(style, "size_px"), "style size_px");
    const double line_stroke = number(required(style, "stroke_width_px"), "style stroke_width_px");
    const std::int64_t base_size = grown_size(line_size, member(block, "min_size_add_px"), 10.0,
                                              member(block, "size_scale"), 1.28, "keyword_layer size");
    // Offsets scale with the line size: 40 px with the defaults 0.68 and -0.84 gives 27 and -34
    // px.
    const std::int64_t base_offset_x = rounded(line_size * finite_value(member(block, "offset_x_scale"), 0.68));
    const std::int64_t base_offset_y = rounded(line_size * finite_value(member(block, "offset_y_scale"), -0.84));
    Json reveal = scaled_keyword_reveal(block, effect, intensity);
    const std::string mode = text_or(member(block, "position_mode"), "target_offset");
    // Stage mode places each keyword by its index in the stack. Any other mode reuses the line's
    // position and relies on the style offsets.
    const Json position = mode == "stage"
                              ? keyword_stage_position(block, required(text_layer, "position"), template_config,
                                                       keyword_index)
                              : required(text_layer, "position");
    Json lifecycle = keyword_lifecycle(block);
    const double hold = keyword_hold(block, lifecycle, text_layer);
    const double start = keyword_start(block, text_layer, keyword_index);
    const double size_multiplier = number_or(member(intensity, "size_multiplier"), 1.0, "intensity.size_multiplier");
    const double offset_multiplier =
        number_or(member(intensity, "offset_multiplier"), 1.0, "intensity.offset_multiplier");

    Json layer_style = object_with_room(16);
    layer_style["font"] = required(style, "font");
    // The intensity multiplier applies after the grow rule: base 51 with size_multiplier 1.2 gives
    // 61.
    layer_style["size_px"] = rounded(static_cast<double>(base_size) * size_multiplier);
    layer_style["fill"] = text_or(member(block, "fill"), "#FACC15");
    layer_style["stroke"] = required(style, "stroke");
    layer_style["stroke_width_px"] = grown_size(line_stroke, member(block, "min_stroke_width_add_px"), 1.0,
                                                member(block, "stroke_width_scale"), 1.2, "keyword_layer stroke");
    layer_style["opacity"] = required(style, "opacity");
    // Offsets are rounded once from the line size and again after the intensity's
    // offset_multiplier.
    layer_style["offset_x_px"] = rounded(static_cast<double>(base_offset_x) * offset_multiplier);
    layer_style["offset_y_px"] = rounded(static_cast<double>(base_offset_y) * offset_multiplier);
    append_shadow(layer_style, block);

    Json layer = object_with_room(32);
    // The backdrop derives its id from this one (adding _backdrop) and targets it, so the two must
    // stay in step.
    layer["id"] = cue_prefix(cue) + "_keyword_" + std::to_string(keyword_index);
    layer["type"] = "keyword_text";
    layer["role"] = "keyword";
    layer["target_layer_id"] = required(text_layer, "id");
    layer["target_slot_role"] = slot_role_of(text_layer);
    layer["cue_index"] = cue.index;
    layer["text"] = text::encode_utf8(term);
    layer["start_seconds"] = start;
    // The layer ends with its line, while hold_until_seconds may reach past that end.
    layer["end_seconds"] = required(text_layer, "end_seconds");
    layer["hold_until_seconds"] = hold;
    layer["lifecycle"] = std::move(lifecycle);
    layer["position_mode"] = mode;
    layer["position"] = position;
    layer["slot_role"] = layer["target_slot_role"];
    layer["align"] = align_for(position, text_layer);
    layer["style"] = std::move(layer_style);
    // A fixed depth here; the backdrop's default of 124 places it below.
    layer["z_index"] = 130;
    layer["reveal"] = std::move(reveal);
    const Json& exit = member(block, "exit");
    layer["exit"] = json_truthy(exit) ? exit : default_keyword_exit();
    // Attached only when the strategy produced constraints.
    if (Json constraints = keyword_layout_constraints(block); !constraints.empty()) {
      layer["layout_constraints"] = std::move(constraints);
    }

    // The plate reads id, style, timing, position and align from the finished layer, so it is
    // built last. It is pushed first, so each plate comes before its keyword in the list.
    Json plate = keyword_backdrop_layer_for_keyword(cue, keyword_index, layer, block, style, effect);
    if (!plate.is_null()) layers.push_back(std::move(plate));
    layers.push_back(std::move(layer));
  }
  return layers;
}

Json framework_keyword_layers_for_text(const SubtitleCue& cue, const Json& text_layer, const Json& style,
                                       const Json& effect, const Json& template_config) {
  Json layers = Json::array();
  const Json& block = member(template_config, "framework_keyword_layer");
  // This path needs a framework_keyword_layer object whose enabled_effects list names the effect's
  // id, compared as text.
  if (!block.is_object()) return layers;
  const Json& enabled = member(block, "enabled_effects");
  if (!enabled.is_array()) return layers;
  const std::string effect_id = framework_effect_id(effect);
  if (std::none_of(enabled.begin(), enabled.end(), [&](const Json& id) { return json_text(id) == effect_id; })) {
    return layers;
  }
  const Json intensity = keyword_intensity(block, effect);
  const auto ranges = highlight_ranges(cue.text, effect);
  if (ranges.empty()) return layers;
  // Only the first highlight range becomes a layer; later ranges are not shown on this path.
  const std::u32string term = slice(text::decode_utf8(cue.text), ranges.front().start, ranges.front().end);
  if (term.empty()) return layers;

  const double line_size = number(required(style, "size_px"), "style size_px");
  const double line_stroke = number(required(style, "stroke_width_px"), "style stroke_width_px");
  const std::int64_t base_size = grown_size(line_size, member(block, "min_size_add_px"), 10.0,
                                            member(block, "size_scale"), 1.32, "framework_keyword_layer size");
  const std::string mode = text_or(member(block, "position_mode"), "stage");
  const Json& block_position = object_or_empty(member(block, "position"));
  const Json& line_position = required(text_layer, "position");
  // The default mode here is stage. In stage mode a configured position block is placed relative
  // to the line; without one, the stacking rule is used at index 0. Any other mode keeps the
  // line's position.
  Json position = mode != "stage"             ? line_position
                  : !block_position.empty() ? relative_stage_position(block_position, line_position, template_config)
                                            : keyword_stage_position(block, line_position, template_config, 0);
  // Staggered slot roles then override the alignment.
  position = framework_keyword_position_for_slot(position, text_layer);
  Json lifecycle = keyword_lifecycle(block);
  const double hold = keyword_hold(block, lifecycle, text_layer);
  // Index 0, so no entry delay: the keyword starts with its line.
  const double start = keyword_start(block, text_layer, 0);
  Json reveal = scaled_keyword_reveal(block, effect, intensity);
  const double size_multiplier = number_or(member(intensity, "size_multiplier"), 1.0, "intensity.size_multiplier");

  Json layer_style = object_with_room(16);
  layer_style["font"] = required(style, "font");
  layer_style["size_px"] = rounded(static_cast<double>(base_size) * size_multiplier);
  const Json& fill = member(block, "fill");
  // Fill and stroke fall back to the line's own, unlike the keyword_layer path with its fixed fill
  // default.
  layer_style["fill"] = json_text(json_truthy(fill) ? fill : required(style, "fill"));
  const Json& stroke = member(block, "stroke");
  layer_style["stroke"] = json_text(json_truthy(stroke) ? stroke : required(style, "stroke"));
  layer_style["stroke_width_px"] = grown_size(line_stroke, member(block, "min_stroke_width_add_px"), 1.0,
                                              member(block, "stroke_width_scale"), 1.16,
                                              "framework_keyword_layer stroke");
  layer_style["opacity"] = required(style, "opacity");
  // The offsets default to 0, so the keyword sits on its position unless the block shifts it.
  layer_style["offset_x_px"] = rounded(line_size * finite_value(member(block, "offset_x_scale"), 0.0));
  layer_style["offset_y_px"] = rounded(line_size * finite_value(member(block, "offset_y_scale"), 0.0));
  append_shadow(layer_style, block);

  Json layer = object_with_room(32);
  layer["id"] = cue_prefix(cue) + "_framework_keyword_0";
  layer["type"] = "keyword_text";
  layer["role"] = "keyword";
  layer["source"] = "effect_library";
  layer["effect_id"] = effect_id;
  layer["target_layer_id"] = required(text_layer, "id");
  layer["target_slot_role"] = slot_role_of(text_layer);
  layer["cue_index"] = cue.index;
  layer["text"] = text::encode_utf8(term);
  layer["start_seconds"] = start;
  layer["end_seconds"] = required(text_layer, "end_seconds");
  layer["hold_until_seconds"] = hold;
  layer["lifecycle"] = std::move(lifecycle);
  layer["position_mode"] = mode;
  layer["position"] = position;
  layer["slot_role"] = layer["target_slot_role"];
  layer["align"] = align_for(position, text_layer);
  layer["style"] = std::move(layer_style);
  // The depth is configurable and truncated to an integer; it defaults to 130.
  layer["z_index"] = integer_part(finite_value(member(block, "z_index"), 130.0));
  layer["reveal"] = std::move(reveal);
  const Json& exit = member(block, "exit");
  layer["exit"] = json_truthy(exit) ? exit : default_keyword_exit();
  if (Json constraints = keyword_layout_constraints(block); !constraints.empty()) {
    layer["layout_constraints"] = std::move(constraints);
  }
  // No backdrop plate is made on this path.
  layers.push_back(std::move(layer));
  return layers;
}

Json framework_keyword_position_for_slot(const Json& position, const Json& text_layer) {
  const std::string role = text_or(member(text_layer, "slot_role"), "");
  // Only the two rose_stagger slot roles change anything; every other role gets the position back
  // unchanged.
  if (role != "rose_stagger_upper" && role != "rose_stagger_lower") return position;
  // A copy is aligned, so the caller's position stays as it was.
  Json aligned = position;
  aligned["align"] = role == "rose_stagger_upper" ? "left" : "right";
  return aligned;
}

Json keyword_backdrop_layer_for_keyword(const SubtitleCue& cue, std::int64_t keyword_index, const Json& keyword_layer,
                                        const Json& keyword_config, const Json& style, const Json& effect) {
  const Json& backdrop = member(keyword_config, "backdrop");
  // The backdrop must be an object with a truthy enabled, and must not be disabled for the
  // effect's variant. Otherwise null is returned, which the caller skips.
  if (!backdrop.is_object() || !json_truthy(member(backdrop, "enabled"))) return nullptr;
  if (variant_disabled(backdrop, effect_variant(effect))) return nullptr;
  const double line_size = number(required(style, "size_px"), "style size_px");
  // Each measure is the larger of its minimum (strict_int when set, else the default) and
  // round(line size × scale). For line size 40: padding x max(16, 17) = 17, padding y max(10, 9) =
  // 10, radius max(8, 7) = 8.
  const auto padding = [&](const char* min_key, std::int64_t min_default, const char* scale_key, double scale) {
    const Json& least = member(backdrop, min_key);
    const std::int64_t minimum = json_truthy(least) ? strict_int(least, min_key) : min_default;
    return std::max(minimum, rounded(line_size * finite_value(member(backdrop, scale_key), scale)));
  };
  const std::int64_t padding_x = padding("min_padding_x_px", 16, "padding_x_scale", 0.42);
  const std::int64_t padding_y = padding("min_padding_y_px", 10, "padding_y_scale", 0.22);
  const std::int64_t radius = padding("min_radius_px", 8, "radius_scale", 0.18);
  // The keyword's style must already hold offsets, size and font, which the plate copies so its
  // placement matches the keyword's.
  const Json& keyword_style = required(keyword_layer, "style");

  Json plate_style = object_with_room(24);
  plate_style["shape"] = text_or(member(backdrop, "shape"), "plate");
  plate_style["fill"] = text_or(member(backdrop, "fill"), "#000000");
  plate_style["secondary_fill"] = text_or(member(backdrop, "secondary_fill"), "#FFFFFF");
  plate_style["opacity"] = float_value(member(backdrop, "opacity"), 0.38);
  plate_style["stroke"] = text_or(member(backdrop, "stroke"), "");
  plate_style["stroke_width_px"] = integer_part(finite_value(member(backdrop, "stroke_width_px"), 0.0));
  append_shadow(plate_style, backdrop);
  plate_style["padding_x_px"] = padding_x;
  plate_style["padding_y_px"] = padding_y;
  plate_style["radius_px"] = radius;
  plate_style["offset_x_px"] = required(keyword_style, "offset_x_px");
  plate_style["offset_y_px"] = required(keyword_style, "offset_y_px");
  plate_style["size_px"] = required(keyword_style, "size_px");
  plate_style["font"] = required(keyword_style, "font");

  // An empty lifecycle or reveal becomes an empty object; an empty exit gets the default fade.
  const Json& lifecycle = member(keyword_layer, "lifecycle");
  const Json& reveal = member(keyword_layer, "reveal");
  const Json& exit = member(keyword_layer, "exit");
  Json plate = object_with_room(32);
  plate["id"] = cue_prefix(cue) + "_keyword_" + std::to_string(keyword_index) + "_backdrop";
  plate["type"] = "keyword_backdrop";
  plate["role"] = "keyword_backdrop";
  plate["target_layer_id"] = required(keyword_layer, "id");
  plate["target_text_layer_id"] = required(keyword_layer, "target_layer_id");
  plate["cue_index"] = cue.index;
  plate["text"] = required(keyword_layer, "text");
  plate["start_seconds"] = required(keyword_layer, "start_seconds");
  plate["end_seconds"] = required(keyword_layer, "end_seconds");
  plate["hold_until_seconds"] = required(keyword_layer, "hold_until_seconds");
  plate["lifecycle"] = json_truthy(lifecycle) ? lifecycle : Json::object();
  plate["position_mode"] = required(keyword_layer, "position_mode");
  plate["position"] = required(keyword_layer, "position");
  plate["align"] = required(keyword_layer, "align");
  plate["style"] = std::move(plate_style);
  // Defaults to 124, below the keyword layer's default of 130.
  plate["z_index"] = integer_part(finite_value(member(backdrop, "z_index"), 124.0));
  plate["reveal"] = json_truthy(reveal) ? reveal : Json::object();
  plate["exit"] = json_truthy(exit) ? exit : default_keyword_exit();
  return plate;
}

Json safe_effect_for_cue(const SubtitleCue& cue, const Json& effect, const Json& template_config) {
  // The local holds any fallback. Returning by value copies the chosen effect before the local
  // goes away.
  Json fallback;
  return safe_effect_for_cue(cue, effect, template_config, fallback);
}

const Json& safe_effect_for_cue(const SubtitleCue& cue, const Json& effect, const Json& template_config,
                                Json& fallback) {
  // Only keyword_hold is ever replaced, and only when the template's framework block enables
  // detached_keyword_safety.
  if (framework_effect_id(effect) != "keyword_hold") return effect;
  const Json& block = member(template_config, "framework_keyword_layer");
  if (!block.is_object()) return effect;
  const Json& safety = member(block, "detached_keyword_safety");
  if (!safety.is_object() || !json_truthy(member(safety, "enabled"))) return effect;
  // The result refers either to `effect` or to `fallback`, so the caller must keep both alive
  // while using it.
  if (keyword_hold_can_detach(cue.text, effect, safety)) return effect;
  fallback = effect;
  // A copy of the effect keeps its other fields. It gets a new effect_id (inline_keyword_pop by
  // default) and two fields recording what it replaced and why.
  fallback["effect_id"] = text_or(member(safety, "fallback_effect_id"), "inline_keyword_pop");
  fallback["fallback_from_effect_id"] = "keyword_hold";
  fallback["fallback_reason"] = "detached_keyword_would_break_sentence";
  return fallback;
}

bool keyword_hold_can_detach(std::string_view text, const Json& effect, const Json& safety) {
  const auto ranges = highlight_ranges(text, effect);
  if (ranges.empty()) return false;
  const auto [start, end] = ranges.front();
  const std::u32string chars = text::decode_utf8(text);
  const std::u32string trimmed(text::trim(std::u32string_view(chars)));
  const std::u32string term = slice(trimmed, start, end);
  if (trimmed.empty() || term.empty()) return false;
  const auto length = static_cast<std::int64_t>(trimmed.size());
  const auto term_length = static_cast<std::int64_t>(term.size());
  const auto least = [&safety](const char* key, double fallback) {
    return integer_part(finite_value(member(safety, key), fallback));
  };
  const auto allowed = [&safety](const char* key, bool fallback) {
    // A present key wins even when falsy; only a missing key takes the default.
    return has_key(safety, key) ? json_truthy(safety[key]) : fallback;
  };
  // A term covering the whole trimmed line needs at least 2 characters by default. This case is
  // checked first, so it wins over the suffix and prefix rules.
  if (start == 0 && end == length) return term_length >= least("min_full_term_chars", 2.0);
  // Suffix terms are allowed by default with at least 4 characters. In "save more money", the
  // range [5, 15) gives "more money", 10 characters ending the line, so it can detach.
  if (allowed("allow_suffix_phrases", true) && end == length) {
    return term_length >= least("min_suffix_term_chars", 4.0);
  }
  // Prefix terms are off by default, so "save" at [0, 4) cannot detach. A term in the middle of
  // the line never can.
  if (allowed("allow_prefix_phrases", false) && start == 0) {
    return term_length >= least("min_prefix_term_chars", 4.0);
  }
  return false;
}

std::string framework_base_text_for_cue(std::string_view text, const Json& effect, const Json& template_config) {
  if (framework_effect_id(effect) != "keyword_hold") return std::string(text);
  const Json& block = member(template_config, "framework_keyword_layer");
  // Only keyword_hold with remove_highlight_from_base_text set loses its term; every other case
  // returns the text unchanged.
  if (!block.is_object() || !json_truthy(member(block, "remove_highlight_from_base_text"))) return std::string(text);
  const auto ranges = highlight_ranges(text, effect);
  if (ranges.empty()) return std::string(text);
  const std::u32string chars = text::decode_utf8(text);
  const auto length = static_cast<std::int64_t>(chars.size());
  // The first range is cut out and the rest trimmed. "save more money" with [5, 15) joins "save "
  // and "" into "save".
  const std::u32string joined = slice(chars, 0, ranges.front().start) + slice(chars, ranges.front().end, length);
  return text::encode_utf8(text::trim(std::u32string_view(joined)));
}

}  // namespace tavirel_api::subtitle_scenes
