/*
 * Builds the built-in effect template table once and turns a stored per-cue effect plan into ASS
 * override tags. A plan's template_id picks a table row, falling back to the legacy row, and
 * ass_effect_style reads that row's colour, keyword scale, fade and pop peak; the motion and
 * highlight functions write their tags from that style. SubtitleEffectLookup indexes the plan's
 * cue entries by index once and keeps pointers into the inputs, so each per-cue query is a map
 * look-up. The plan-taking convenience overloads re-read the row, or rebuild the whole lookup, on
 * every call.
 */
#include "tavirel_api/final_video/subtitle_ass_effects.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/final_video/loose_values.hpp"
#include "tavirel_api/final_video/subtitle_effect_validation.hpp"
#include "tavirel_api/final_video/subtitle_style.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"
#include "tavirel_api/subtitles/files.hpp"

namespace tavirel_api {
namespace {

// Each row carries the keys that ass_effect_style reads; "renderer" is written only when given, so
// rows without it have no such key at all.
Json template_row(std::string_view id, std::string_view name, std::optional<std::string_view> renderer,
                  std::string_view keyword_color, double keyword_scale, int fade_ms, int pop_scale,
                  std::string_view director_prompt) {
  Json row = Json::object();
  row["template_id"] = id;
  row["name"] = name;
  if (renderer) row["renderer"] = *renderer;
  row["keyword_color"] = keyword_color;
  row["keyword_scale"] = keyword_scale;
  row["fade_ms"] = fade_ms;
  row["pop_scale"] = pop_scale;
  row["director_prompt"] = director_prompt;
  return row;
}

}  // namespace

const Json& subtitle_effect_templates() {
  // The lambda runs on the first call only, and function-local static initialisation is
  // thread-safe, so the returned reference stays valid and unchanged for the program's life.
  static const Json table = [] {
    Json rows = Json::object();
    // Rows are taken by value so that each one can be moved into the table.
    for (Json row : {
             template_row("canvas_plain", "普通 Canvas 字幕", "html_canvas", "#FFFFFF", 1.0, 80, 100,
                          "普通字幕渲染，不做 AI 特效标注。"),
             template_row("viral_yellow_pop", "爆款黄字", std::nullopt, "#FFD700", 1.2, 80, 112,
                          "突出情绪词、反转词、结论词和强记忆点，节奏要短促有爆发力。"),
             template_row("guoxue_gold", "国学金句", std::nullopt, "#FBBF24", 1.16, 120, 108,
                          "突出金句、因果关系和人生观点，节奏克制，避免每句都加重特效。"),
             template_row("tech_blue", "科技蓝字", std::nullopt, "#22D3EE", 1.14, 100, 106,
                          "突出术语、步骤、工具名和关键结论，动效清爽克制。"),
             template_row("viral_stagger_stack", "分层渐现爆款字幕", "html_canvas", "#FFFFFF", 1.28, 120, 116,
                          "选择少量强记忆点做分层字幕：重点字逐字渐现、关键词放大，允许上一句短暂停留和下一句形成上下层关系。"),
         }) {
      // The key is read from the row's own template_id, so a key and its row's field always agree;
      // a repeated id would replace the earlier row.
      const std::string id = row["template_id"].get<std::string>();
      rows[id] = std::move(row);
    }
    return rows;
  }();
  return table;
}

}  // namespace tavirel_api

namespace tavirel_api::final_video {
namespace {

// Null for an id the table lacks; each caller chooses its own fallback.
const Json* table_row(std::string_view template_id) {
  const Json& table = subtitle_effect_templates();
  const auto it = table.find(template_id);
  return it == table.end() ? nullptr : &*it;
}

// The highlighted size is the rounded scaled size, never below the base size cut to whole pixels:
// 48 px at 1.2 gives 57.6, so 58; at 0.9 it gives 43.2, so 43, and 48 is kept.
std::int64_t highlight_size(double size_px, double scale) {
  const double truncated = std::trunc(size_px);
  const std::int64_t whole = static_cast<std::int64_t>(truncated);
  const std::int64_t scaled = round_to_int(size_px * scale);
  return scaled > whole ? scaled : whole;
}

// The row of a template id as subtitle_effect_template finds it.
const Json& row_for(std::string_view template_id) {
  // An empty or unknown id falls through to the legacy row, which is in the table, so the
  // dereference below always has a row.
  if (!template_id.empty())
    if (const Json* row = table_row(template_id)) return *row;
  return *table_row(LEGACY_ASS_SUBTITLE_EFFECT_TEMPLATE_ID);
}

// "{\c<colour>\fs<size>}" opening a highlight, the size already scaled.
std::string highlight_open(const AssEffectStyle& style, std::int64_t size) {
  std::string open = "{\\c";
  open += style.keyword_color;
  open += "\\fs";
  open += std::to_string(size);
  open += '}';
  return open;
}

// "{\r}" resets to the event's own style so the text after the highlight is back to its normal
// colour and size; the extra 4 reserved bytes are for that tag.
std::string highlighted(std::string_view open, std::string_view escaped_text) {
  std::string out;
  out.reserve(open.size() + escaped_text.size() + 4);
  out += open;
  out += escaped_text;
  out += "{\\r}";
  return out;
}

}  // namespace

// The canvas template is accepted only when its template_id echoes the requested id, so a result
// for any other id is not returned; after that comes the default row.
Json subtitle_effect_template_definition(std::string_view template_id) {
  if (const Json* row = table_row(template_id)) return *row;
  Json canvas = subtitle_templates::canvas_subtitle_template(template_id);
  if (const Json* id = member(canvas, "template_id"); id && id->is_string() && id->get<std::string>() == template_id)
    return canvas;
  return *table_row(DEFAULT_SUBTITLE_EFFECT_TEMPLATE_ID);
}

const Json& subtitle_effect_template(const Json& plan) {
  // A plan with no template_id is styled by the legacy row.
  return row_for(text_or(plan, "template_id", LEGACY_ASS_SUBTITLE_EFFECT_TEMPLATE_ID));
}

AssEffectStyle ass_effect_style(const Json& row) {
  // A row missing a key gets scale 1.15, a fade of 80 ms and a pop peak of 112 percent.
  return AssEffectStyle{ass_color(text_or(row, "keyword_color", "")), number_or(row, "keyword_scale", 1.15),
                        integer_or(row, "fade_ms", 80), integer_or(row, "pop_scale", 112)};
}

SubtitleEffectLookup::SubtitleEffectLookup(const Json& inputs) {
  const Json* settings = object_member(inputs, "subtitle_effects");
  // On each early return the lookup stays empty: no entries, an empty template_id and a
  // default-constructed style.
  if (!settings || !member_truthy(*settings, "enabled")) return;
  const Json* plan = object_member(*settings, "plan");
  if (!plan) return;
  const Json* entries = member(*plan, "cues");
  if (!entries || !entries->is_array()) return;
  // A truthy template_id on the plan wins; otherwise the settings' template_id, else the default
  // template.
  template_id_ = member_truthy(*plan, "template_id")
                     ? text_or(*plan, "template_id", "")
                     : text_or(*settings, "template_id", DEFAULT_SUBTITLE_EFFECT_TEMPLATE_ID);
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    const Json* raw_index = member(entry, "index");
    // Entries whose index is missing or does not convert to an integer are skipped.
    const std::optional<std::int64_t> index = raw_index ? json_to_int(*raw_index) : std::nullopt;
    if (index) first_entry_.emplace(*index, &entry);  // a later entry for the same cue is never looked at
  }
  // The style is read once here, so per-cue rendering never has to look up the row again.
  style_ = ass_effect_style(row_for(template_id_));
}

const Json* SubtitleEffectLookup::entry_for_cue(const SubtitleCue& cue) const {
  const auto found = first_entry_.find(cue.index);
  if (found == first_entry_.end()) return nullptr;
  const Json& entry = *found->second;
  // A missing variant counts as "normal"; "normal" and any unrecognised variant yield no effect.
  const std::string variant = text_or(entry, "variant", "normal");
  if (!is_subtitle_effect_variant(variant) || variant == "normal") return nullptr;
  return &entry;
}

std::optional<Json> SubtitleEffectLookup::for_cue(const SubtitleCue& cue) const {
  const Json* entry = entry_for_cue(cue);
  if (!entry) return std::nullopt;
  Json effect = *entry;
  // The copy is stamped with the plan's template, so a later subtitle_effect_template call on it
  // finds the same row.
  effect["template_id"] = template_id_;
  return effect;
}

std::optional<Json> subtitle_effect_plan_for_cue(const Json& inputs, const SubtitleCue& cue) {
  // Builds and indexes a whole lookup on every call; for many cues, construct a
  // SubtitleEffectLookup once instead.
  return SubtitleEffectLookup(inputs).for_cue(cue);
}

std::string apply_subtitle_effect_motion(const std::string& override_block, const Json& plan,
                                         double duration_seconds) {
  return apply_subtitle_effect_motion(override_block, text_or(plan, "motion", "none"),
                                      ass_effect_style(subtitle_effect_template(plan)), duration_seconds);
}

std::string apply_subtitle_effect_motion(std::string override_block, std::string_view motion,
                                         const AssEffectStyle& style, double duration_seconds) {
  std::string tags;
  // These motions fade in and out over fade_ms each; "impact" gets no fade, while "pop" gets both
  // a fade and the scale bounce.
  if (motion == "slide_up" || motion == "pop" || motion == "fade" || motion == "fade_up" || motion == "pulse") {
    const std::string fade = std::to_string(style.fade_ms);
    tags += "\\fad(" + fade + "," + fade + ")";
  }
  if (motion == "impact" || motion == "pop") {
    const std::string peak = std::to_string(style.pop_scale);
    // With a pop_scale of 112: the text grows to 112% over 0–160 ms, then returns to 100% by 320
    // ms.
    tags += "\\t(0,160,\\fscx" + peak + "\\fscy" + peak + ")\\t(160,320,\\fscx100\\fscy100)";
  } else if (motion == "pulse") {
    // The pulse lasts the cue's duration in whole milliseconds, clamped to 420–900; NaN fails the
    // "<= 900" test and becomes 900. A 0.5 s cue gives 500, so it grows to 108% until 250 ms and
    // is back by 500.
    double milliseconds = std::trunc(duration_seconds * 1000.0);
    if (!(milliseconds <= 900.0)) milliseconds = 900.0;
    if (milliseconds < 420.0) milliseconds = 420.0;
    const std::int64_t end = static_cast<std::int64_t>(milliseconds);
    const std::int64_t half = end / 2;
    tags += "\\t(0," + std::to_string(half) + ",\\fscx108\\fscy108)\\t(" + std::to_string(half) + "," +
            std::to_string(end) + ",\\fscx100\\fscy100)";
  }
  // Tags go just before the closing brace so they join the existing block; an unknown motion, or a
  // block not ending in '}', is returned unchanged.
  if (tags.empty() || !override_block.ends_with('}')) return override_block;
  override_block.pop_back();
  override_block += tags;
  override_block += '}';
  return override_block;
}

std::string ass_highlight_whole_text(std::string_view escaped_text, double size_px, const Json& plan) {
  const AssEffectStyle style = ass_effect_style(subtitle_effect_template(plan));
  return highlighted(highlight_open(style, highlight_size(size_px, style.keyword_scale)), escaped_text);
}

std::string ass_highlight_span(std::string_view term, double size_px, const Json& plan) {
  return ass_highlight_whole_text(subtitles::escape_ass_text(term), size_px, plan);
}

std::string render_subtitle_effect_text(std::string_view text, double size_px, const Json& plan) {
  return render_subtitle_effect_text(text, size_px, plan, ass_effect_style(subtitle_effect_template(plan)));
}

std::string render_subtitle_effect_text(std::string_view text, double size_px, const Json& entry,
                                        const AssEffectStyle& style) {
  const std::string escaped = subtitles::escape_ass_text(text);
  const std::string open = highlight_open(style, highlight_size(size_px, style.keyword_scale));
  const std::string variant = text_or(entry, "variant", "normal");
  // These two variants highlight the whole line and ignore highlight_terms.
  if (variant == "quote_card" || variant == "impact") return highlighted(open, escaped);
  const Json* requested = member(entry, "highlight_terms");
  const Json terms = valid_highlight_terms(text, requested ? *requested : Json());
  if (terms.empty()) return escaped;
  std::vector<std::string> ordered;
  ordered.reserve(terms.size());
  for (const Json& term : terms) ordered.push_back(term.get<std::string>());
  // Terms are ordered longest first by text::length, and the stable sort keeps plan order among
  // equal lengths.
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    return text::length(a) > text::length(b);
  });
  std::string rendered = escaped;
  for (const std::string& term : ordered) {
    // Each term is escaped the same way as the text so that it matches the escaped line; only its
    // first occurrence is wrapped.
    const std::string needle = subtitles::escape_ass_text(term);
    const std::size_t at = rendered.find(needle);
    if (at == std::string::npos) continue;
    rendered.replace(at, needle.size(), highlighted(open, needle));
  }
  return rendered;
}

}  // namespace tavirel_api::final_video
