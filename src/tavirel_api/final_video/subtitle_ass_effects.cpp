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
  static const Json table = [] {
    Json rows = Json::object();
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

const Json* table_row(std::string_view template_id) {
  const Json& table = subtitle_effect_templates();
  const auto it = table.find(template_id);
  return it == table.end() ? nullptr : &*it;
}

std::int64_t highlight_size(double size_px, const Json& plan) {
  const Json& row = subtitle_effect_template(plan);
  const double scale = number_or(row, "keyword_scale", 1.15);
  const double truncated = std::trunc(size_px);
  const std::int64_t whole = static_cast<std::int64_t>(truncated);
  const std::int64_t scaled = round_to_int(size_px * scale);
  return scaled > whole ? scaled : whole;
}

}  // namespace

Json subtitle_effect_template_definition(std::string_view template_id) {
  if (const Json* row = table_row(template_id)) return *row;
  Json canvas = subtitle_templates::canvas_subtitle_template(template_id);
  if (const Json* id = member(canvas, "template_id"); id && id->is_string() && id->get<std::string>() == template_id)
    return canvas;
  return *table_row(DEFAULT_SUBTITLE_EFFECT_TEMPLATE_ID);
}

const Json& subtitle_effect_template(const Json& plan) {
  const std::string id = text_or(plan, "template_id", LEGACY_ASS_SUBTITLE_EFFECT_TEMPLATE_ID);
  if (const Json* row = table_row(id)) return *row;
  return *table_row(LEGACY_ASS_SUBTITLE_EFFECT_TEMPLATE_ID);
}

SubtitleEffectLookup::SubtitleEffectLookup(const Json& inputs) {
  const Json* settings = object_member(inputs, "subtitle_effects");
  if (!settings || !member_truthy(*settings, "enabled")) return;
  const Json* plan = object_member(*settings, "plan");
  if (!plan) return;
  const Json* entries = member(*plan, "cues");
  if (!entries || !entries->is_array()) return;
  template_id_ = member_truthy(*plan, "template_id")
                     ? text_or(*plan, "template_id", "")
                     : text_or(*settings, "template_id", DEFAULT_SUBTITLE_EFFECT_TEMPLATE_ID);
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    const Json* raw_index = member(entry, "index");
    const std::optional<std::int64_t> index = raw_index ? json_to_int(*raw_index) : std::nullopt;
    if (index) first_entry_.emplace(*index, &entry);  // a later entry for the same cue is never looked at
  }
}

std::optional<Json> SubtitleEffectLookup::for_cue(const SubtitleCue& cue) const {
  const auto found = first_entry_.find(cue.index);
  if (found == first_entry_.end()) return std::nullopt;
  const Json& entry = *found->second;
  const std::string variant = text_or(entry, "variant", "normal");
  if (!is_subtitle_effect_variant(variant) || variant == "normal") return std::nullopt;
  Json effect = entry;
  effect["template_id"] = template_id_;
  return effect;
}

std::optional<Json> subtitle_effect_plan_for_cue(const Json& inputs, const SubtitleCue& cue) {
  return SubtitleEffectLookup(inputs).for_cue(cue);
}

std::string apply_subtitle_effect_motion(const std::string& override_block, const Json& plan,
                                         double duration_seconds) {
  const std::string motion = text_or(plan, "motion", "none");
  const Json& row = subtitle_effect_template(plan);
  std::string tags;
  if (motion == "slide_up" || motion == "pop" || motion == "fade" || motion == "fade_up" || motion == "pulse") {
    const std::string fade = std::to_string(integer_or(row, "fade_ms", 80));
    tags += "\\fad(" + fade + "," + fade + ")";
  }
  if (motion == "impact" || motion == "pop") {
    const std::string peak = std::to_string(integer_or(row, "pop_scale", 112));
    tags += "\\t(0,160,\\fscx" + peak + "\\fscy" + peak + ")\\t(160,320,\\fscx100\\fscy100)";
  } else if (motion == "pulse") {
    double milliseconds = std::trunc(duration_seconds * 1000.0);
    if (!(milliseconds <= 900.0)) milliseconds = 900.0;
    if (milliseconds < 420.0) milliseconds = 420.0;
    const std::int64_t end = static_cast<std::int64_t>(milliseconds);
    const std::int64_t half = end / 2;
    tags += "\\t(0," + std::to_string(half) + ",\\fscx108\\fscy108)\\t(" + std::to_string(half) + "," +
            std::to_string(end) + ",\\fscx100\\fscy100)";
  }
  if (tags.empty() || !override_block.ends_with('}')) return override_block;
  return override_block.substr(0, override_block.size() - 1) + tags + "}";
}

std::string ass_highlight_whole_text(std::string_view escaped_text, double size_px, const Json& plan) {
  const Json& row = subtitle_effect_template(plan);
  return "{\\c" + ass_color(text_or(row, "keyword_color", "")) + "\\fs" + std::to_string(highlight_size(size_px, plan)) +
         "}" + std::string(escaped_text) + "{\\r}";
}

std::string ass_highlight_span(std::string_view term, double size_px, const Json& plan) {
  return ass_highlight_whole_text(subtitles::escape_ass_text(term), size_px, plan);
}

std::string render_subtitle_effect_text(std::string_view text, double size_px, const Json& plan) {
  const std::string escaped = subtitles::escape_ass_text(text);
  const std::string variant = text_or(plan, "variant", "normal");
  if (variant == "quote_card" || variant == "impact") return ass_highlight_whole_text(escaped, size_px, plan);
  const Json* requested = member(plan, "highlight_terms");
  const Json terms = valid_highlight_terms(text, requested ? *requested : Json());
  if (terms.empty()) return escaped;
  std::vector<std::string> ordered;
  for (const Json& term : terms) ordered.push_back(term.get<std::string>());
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    return text::length(a) > text::length(b);
  });
  std::string rendered = escaped;
  for (const std::string& term : ordered) {
    const std::string needle = subtitles::escape_ass_text(term);
    const std::size_t at = rendered.find(needle);
    if (at == std::string::npos) continue;
    rendered.replace(at, needle.size(), ass_highlight_span(term, size_px, plan));
  }
  return rendered;
}

}  // namespace tavirel_api::final_video
