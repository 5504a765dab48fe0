/*
 * Builds the `spans` array of a subtitle text layer and answers the variant switches that callers
 * consult. spans_for_cue picks one of two paths. An effect carrying an effect_id goes through
 * framework_spans_for_cue and its render profile's span mode. Any other effect uses the template's
 * highlight_spans block, unless the keyword layer suppresses it. Both paths get merged code-point
 * ranges from highlight_ranges and pass them to spans_from_ranges, which fills the gaps with base
 * spans from base_span_for_range. The variant helpers throw for a template or layer configuration
 * that is not an object instead of treating it as empty.
 */
#include "tavirel_api/subtitle_scenes/subtitle_span_planner.hpp"

#include <algorithm>
#include <stdexcept>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_layout_geometry.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

namespace tavirel_api::subtitle_scenes {

namespace {

using layer_values::required;
using values::member;
using values::object_or_empty;
using values::text_or;

// The colour list of a `highlight_spans` block: the text forms of a non-empty array, else the defaults.
std::vector<std::string> highlight_colors(const Json& highlight, std::vector<std::string> defaults) {
  // A missing, non-array or empty list yields the caller's defaults, so the result is never empty
  // while the defaults are not. Each element becomes text through json_text and is not checked as
  // a colour.
  const Json& colors = member(highlight, "colors");
  if (!colors.is_array() || colors.empty()) return defaults;
  std::vector<std::string> out;
  out.reserve(colors.size());
  for (const Json& color : colors) out.push_back(json_text(color));
  return out;
}

// A set value, else the default, converted strictly.
double number_or(const Json& value, double fallback, std::string_view what) {
  // A value that json_truthy rejects takes the fallback without any conversion. Any other value
  // must pass strict_float or strict_int, and `what` gives that conversion the field path to name.
  return json_truthy(value) ? strict_float(value, what) : fallback;
}
std::int64_t integer_or(const Json& value, std::int64_t fallback, std::string_view what) {
  return json_truthy(value) ? strict_int(value, what) : fallback;
}

// spans_for_cue passes the defaults 1.16 and 220, and a library effect's highlight_pop mode passes
// 1.12 and 180. A pop_scale or pop_duration_ms set in the template overrides both.
Json pop_animation(const Json& highlight, double default_scale, std::int64_t default_duration_ms) {
  return Json{{"type", "pop"},
              {"scale", number_or(member(highlight, "pop_scale"), default_scale, "highlight_spans.pop_scale")},
              {"duration_ms", integer_or(member(highlight, "pop_duration_ms"), default_duration_ms,
                                         "highlight_spans.pop_duration_ms")}};
}

// Duplicates collapse and the set is sorted; a list that is not an array gives an empty set.
std::set<std::string> text_set(const Json& list) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) out.insert(json_text(item));
  return out;
}

// True when an item of the list has `text` as its text form.
bool lists_text(const Json& list, std::string_view text) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [text](const Json& item) {
    // Strings are compared directly without building their text form; other items are compared
    // through json_text.
    return item.is_string() ? item.get_ref<const std::string&>() == text : json_text(item) == text;
  });
}

}  // namespace

// A non-empty effect_id hands the whole cue to the library path, so the keyword-layer suppression
// below never applies to library effects. Otherwise a single base span over the whole line comes
// back when suppression holds or no term is found. For example, "hello" with terms ["xyz"] gives
// one base span [0, 5).
Json spans_for_cue(std::string_view text, const Json& effect, const Json& style, const Json& template_config) {
  if (!framework_effect_id(effect).empty()) {
    return span_planner::framework_spans_for_cue(text, effect, style, template_config);
  }
  const std::u32string chars = text::decode_utf8(text);
  if (suppresses_text_highlight(template_config, effect)) return Json::array({span_planner::base_span(chars, style)});
  const auto ranges = highlight_ranges(text, effect);
  if (ranges.empty()) return Json::array({span_planner::base_span(chars, style)});

  const Json& highlight = object_or_empty(member(template_config, "highlight_spans"));
  // With the three default colours, the i-th range takes colors[i % 3], so a fourth range reuses
  // the first colour; the scale defaults to 1.28.
  const auto colors = highlight_colors(highlight, {"#FF3B30", "#FFFFFF", "#FACC15"});
  const double font_scale = number_or(member(highlight, "font_scale"), 1.28, "highlight_spans.font_scale");
  // The factory ignores the index, so every highlight gets the same pop. It captures the block by
  // reference and is only called inside this function.
  const span_planner::AnimationFactory pop = [&highlight](std::int64_t) { return pop_animation(highlight, 1.16, 220); };
  return span_planner::spans_from_ranges(chars, ranges, style, colors, font_scale, pop);
}

// Positions are code points of the decoded text, so they index the same characters that
// spans_from_ranges walks. Only the first occurrence of each term counts, and entries that text_or
// turns into empty text are skipped. Example: in "abcde" the terms "bc", "cd", "de" give [1,3),
// [2,4), [3,5), which merge to [1,5). The terms "ab" and "cd" give [0,2) and [2,4), which stay
// apart.
std::vector<HighlightRange> highlight_ranges(std::string_view text, const Json& effect) {
  std::vector<HighlightRange> found;
  const Json& terms = member(effect, "highlight_terms");
  if (!terms.is_array()) return found;
  const std::u32string chars = text::decode_utf8(text);
  for (const Json& entry : terms) {
    const std::string term = text_or(entry, "");
    if (term.empty()) continue;
    const std::u32string needle = text::decode_utf8(term);
    const auto position = chars.find(needle);
    if (position == std::u32string::npos) continue;
    found.push_back({static_cast<std::int64_t>(position), static_cast<std::int64_t>(position + needle.size())});
  }
  // Sorting by start, then by end, lets the merge compare each range with the last merged one
  // only.
  std::sort(found.begin(), found.end(), [](const HighlightRange& a, const HighlightRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<HighlightRange> merged;
  for (const HighlightRange& range : found) {
    // `>=` keeps touching ranges separate; a range that starts inside the last one joins it.
    if (merged.empty() || range.start >= merged.back().end) {
      merged.push_back(range);
    } else {
      // max keeps the longer end when a later range lies wholly inside the last one: [0,5)
      // followed by [1,3) stays [0,5).
      merged.back().end = std::max(merged.back().end, range.end);
    }
  }
  return merged;
}

// Both conditions must hold: the effect's variant is in keyword_layer.enabled_variants, and
// suppress_text_highlight is truthy. variant_enabled throws first when the template is not an
// object.
bool suppresses_text_highlight(const Json& template_config, const Json& effect) {
  if (!variant_enabled(template_config, "keyword_layer", effect_variant(effect))) return false;
  const Json& keyword_layer = member(template_config, "keyword_layer");
  if (!keyword_layer.is_object()) return false;
  return json_truthy(member(keyword_layer, "suppress_text_highlight"));
}

// spans_for_cue treats an empty effect_id from the twin below as meaning no library effect.
std::string effect_variant(const Json& effect) { return text_or(member(effect, "variant"), ""); }

std::string framework_effect_id(const Json& effect) { return text_or(member(effect, "effect_id"), ""); }

// A non-object template throws, while a missing or non-object layer block only yields an empty
// set.
std::set<std::string> enabled_variants(const Json& template_config, std::string_view layer_key) {
  if (!template_config.is_object()) throw std::invalid_argument("template configuration is not an object");
  const Json& block = member(template_config, layer_key);
  if (!block.is_object()) return {};
  return text_set(member(block, "enabled_variants"));
}

std::set<std::string> disabled_variants(const Json& layer_config) {
  if (!layer_config.is_object()) throw std::invalid_argument("layer configuration is not an object");
  return text_set(member(layer_config, "disabled_variants"));
}

const Json& effect_render_profile(std::string_view effect_id) {
  const Json& profile = member(member(subtitle_effects::subtitle_effect_by_id_shared(), effect_id), "render_profile");
  return object_or_empty(profile);
}

// Makes the same checks as enabled_variants, but searches in place with lists_text instead of
// building a set.
bool variant_enabled(const Json& template_config, std::string_view layer_key, std::string_view variant) {
  if (!template_config.is_object()) throw std::invalid_argument("template configuration is not an object");
  const Json& block = member(template_config, layer_key);
  return block.is_object() && lists_text(member(block, "enabled_variants"), variant);
}

bool variant_disabled(const Json& layer_config, std::string_view variant) {
  if (!layer_config.is_object()) throw std::invalid_argument("layer configuration is not an object");
  return lists_text(member(layer_config, "disabled_variants"), variant);
}

namespace span_planner {

// A profile without span_mode counts as "none" and gives one base span. Colours default to two
// entries and the scale to 1.16. A span_mode other than the three handled below keeps the cycled
// colours and adds no animation.
Json framework_spans_for_cue(std::string_view text, const Json& effect, const Json& style,
                             const Json& template_config) {
  const Json& profile = effect_render_profile(framework_effect_id(effect));
  const std::string span_mode = text_or(member(profile, "span_mode"), "none");
  const std::u32string chars = text::decode_utf8(text);
  if (span_mode == "none") return Json::array({base_span(chars, style)});
  const auto ranges = highlight_ranges(text, effect);
  if (ranges.empty()) return Json::array({base_span(chars, style)});

  const Json& highlight = object_or_empty(member(template_config, "highlight_spans"));
  const auto colors = highlight_colors(highlight, {"#FFFFFF", "#FACC15"});
  const double font_scale = number_or(member(highlight, "font_scale"), 1.16, "highlight_spans.font_scale");
  // The divisor is never zero because highlight_colors falls back to non-empty defaults. For
  // example, index 3 with two colours picks colors[1].
  const auto cycling = [&colors](std::int64_t index) {
    return Json(colors[static_cast<std::size_t>(index) % colors.size()]);
  };

  // The default factory returns a null Json, which spans_from_ranges drops because it only stores
  // non-empty objects.
  AnimationFactory animation = [](std::int64_t) { return Json(); };
  // Left empty, it adds no support_animation key; only underline_sweep sets it.
  AnimationFactory support_animation;
  FillFactory fill = cycling;
  if (span_mode == "highlight_pop") {
    animation = [&highlight](std::int64_t) { return pop_animation(highlight, 1.12, 180); };
  } else if (span_mode == "color_sweep") {
    // Each highlight animates from the base fill to its cycled colour over sweep_duration_ms,
    // which is 420 unless set. The captured locals outlive every call because spans_from_ranges
    // runs before this function returns.
    animation = [&highlight, &style, &cycling](std::int64_t index) {
      return Json{{"type", "color_sweep"},
                  {"from_fill", required(style, "fill")},
                  {"to_fill", cycling(index)},
                  {"duration_ms", integer_or(member(highlight, "sweep_duration_ms"), 420,
                                             "highlight_spans.sweep_duration_ms")}};
    };
    // The static fill stays the base fill, so the sweep, not the span colour, marks the highlight.
    fill = [&style](std::int64_t) { return required(style, "fill"); };
  } else if (span_mode == "underline_sweep") {
    // The duration is fixed at 180 ms, and no template field is read.
    support_animation = [](std::int64_t) { return Json{{"type", "underline_sweep"}, {"duration_ms", 180}}; };
  }
  return spans_from_ranges(chars, ranges, style, colors, font_scale, animation, support_animation, fill);
}

// A cursor marks the end of the last emitted span, and each gap before a range becomes a base
// span. Example: six code points with ranges [1,3) and [3,5) give base [0,1), highlight [1,3),
// highlight [3,5), base [5,6). Touching ranges add no empty base span between them.
Json spans_from_ranges(std::u32string_view text, const std::vector<HighlightRange>& ranges, const Json& style,
                       const std::vector<std::string>& colors, double font_scale,
                       const AnimationFactory& animation_factory, const AnimationFactory& support_animation_factory,
                       const FillFactory& fill_factory) {
  Json spans = Json::array();
  std::int64_t cursor = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    const HighlightRange& range = ranges[i];
    if (cursor < range.start) spans.push_back(base_span_for_range(cursor, range.start, style));
    Json highlight_style = Json::object();
    // A fill factory takes precedence; without one, range i takes colors[i % count] by its order
    // in the list.
    highlight_style["fill"] = fill_factory ? fill_factory(index) : Json(colors.at(i % colors.size()));
    // Highlights keep the base stroke; only fill, scale and animations differ from base spans.
    highlight_style["stroke"] = required(style, "stroke");
    highlight_style["font_scale"] = font_scale;
    if (animation_factory) {
      Json animation = animation_factory(index);
      // A factory can leave out the animation for one range by returning anything but a non-empty
      // object.
      if (animation.is_object() && !animation.empty()) highlight_style["animation"] = std::move(animation);
    }
    // The support animation is stored as returned, without that check.
    if (support_animation_factory) highlight_style["support_animation"] = support_animation_factory(index);
    Json span = layer_values::object_with_room(3);
    span["range"] = Json::array({range.start, range.end});
    span["role"] = "highlight";
    span["style"] = std::move(highlight_style);
    spans.push_back(std::move(span));
    cursor = range.end;
  }
  // This is the tail after the last range, or the whole text when there are no ranges; empty text
  // with no ranges yields an empty array.
  const auto length = static_cast<std::int64_t>(text.size());
  if (cursor < length) spans.push_back(base_span_for_range(cursor, length, style));
  return spans;
}

// For empty text the single span is [0, 0).
Json base_span(std::u32string_view text, const Json& style) {
  return base_span_for_range(0, static_cast<std::int64_t>(text.size()), style);
}

// Only fill and stroke are taken from `style`, and font_scale is fixed at 1.0; no other style
// field reaches a base span.
Json base_span_for_range(std::int64_t start, std::int64_t end, const Json& style) {
  // Built member by member: a braced Json copies every nested value once more.
  Json span_style = Json::object();
  span_style["fill"] = required(style, "fill");
  span_style["stroke"] = required(style, "stroke");
  span_style["font_scale"] = 1.0;
  Json range = Json::array();
  range.push_back(start);
  range.push_back(end);
  Json span = Json::object();
  span["range"] = std::move(range);
  span["role"] = "base";
  span["style"] = std::move(span_style);
  return span;
}

}  // namespace span_planner

}  // namespace tavirel_api::subtitle_scenes
