/*
 * Shared helpers for every effect-plan sanitiser: the fixed value sets, lenient readers of the
 * model's answer, and the field sanitisers. convert_cue_index is the single integer reader:
 * CueLookup::find, cue_index_value and int_policy_value all rely on it, so true, "3" and 3.9 read
 * alike everywhere. The variant and motion sanitisers share sanitize_choice, which falls back to
 * the module set when the template allows nothing. Highlight terms are checked against the cue's
 * own text, so they depend on the SubtitleCue that CueLookup found. effect_plan wraps the
 * sanitised cue entries into the final plan map.
 */
#include "tavirel_api/subtitle_effects/subtitle_effect_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitle_effects/value_reads.hpp"
#include "tavirel_api/subtitles/text_splitting.hpp"

namespace tavirel_api::subtitle_effects {
namespace {

// A decimal integer text as Python's int() reads it (ASCII digits only): its canonical digits.
std::optional<std::string> canonical_decimal(std::string_view s) {
  // Examples: " +0042 " gives "42", "-000" gives "0" with the sign dropped, and "-", "", "1e3" and
  // "4.0" give nothing.
  const std::string body = text::trim(s);
  std::size_t p = 0;
  bool negative = false;
  // Only one leading sign is taken. A second sign fails the digit check below.
  if (p < body.size() && (body[p] == '+' || body[p] == '-')) negative = body[p++] == '-';
  if (p == body.size()) return std::nullopt;
  for (std::size_t i = p; i < body.size(); ++i)
    if (body[i] < '0' || body[i] > '9') return std::nullopt;
  // The search starts after the sign, so only leading zeros of the digits are removed.
  std::size_t first = body.find_first_not_of('0', p);
  if (first == std::string::npos) return "0";
  return (negative ? "-" : "") + body.substr(first);
}

std::string sanitize_choice(const Json& value, const TextSet& allowed, const TextSet& module_set,
                            std::string_view fallback, std::string_view label, Warnings* warnings,
                            std::optional<std::int64_t> cue_index) {
  // An empty template set means the template did not restrict the choice, so the whole module set
  // applies.
  const TextSet& effective = allowed.empty() ? module_set : allowed;
  const std::string given = text_or(value, fallback);
  // The match is exact, with no trimming or case folding. Any other text falls back.
  if (effective.contains(given)) return given;
  // A correction is reported only when the caller passes both a warnings list and a cue index.
  // Otherwise the fallback is silent.
  if (warnings && cue_index)
    warnings->push_back(std::string(label) + " corrected for cue " + std::to_string(*cue_index) + ": " + given);
  return std::string(fallback);
}

}  // namespace

const TextSet& allowed_variants() {
  static const TextSet set{"normal", "keyword_highlight", "quote_card", "numbered_point", "karaoke", "impact"};
  return set;
}

const TextSet& allowed_motions() {
  static const TextSet set{"none", "fade", "fade_up", "pop", "pulse", "slide_up", "impact"};
  return set;
}

const TextSet& allowed_intensities() {
  static const TextSet set{"low", "medium", "high"};
  return set;
}

std::optional<CueIndex> convert_cue_index(const Json& value) {
  switch (value.type()) {
    // true reads as cue 1 and false as cue 0.
    case Json::value_t::boolean: {
      const std::int64_t v = value.get<bool>() ? 1 : 0;
      return CueIndex{v, std::to_string(v)};
    }
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      return CueIndex{v, std::to_string(v)};
    }
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Example: 9223372036854775808 keeps its decimal text for the warning, but it has no value,
      // so no cue lookup can match it.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return CueIndex{std::nullopt, std::to_string(u)};
      return CueIndex{static_cast<std::int64_t>(u), std::to_string(u)};
    }
    case Json::value_t::number_float: {
      // Truncation happens before the range check, so 2.9 gives 2 and -2.9 gives -2.
      const double d = std::trunc(value.get<double>());
      // NaN and the infinities give no CueIndex at all, unlike huge finite floats.
      if (!std::isfinite(d)) return std::nullopt;
      // -2^63 is exactly representable and fits int64. 2^63 does not, hence the strict upper
      // bound.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        const auto v = static_cast<std::int64_t>(d);
        return CueIndex{v, std::to_string(v)};
      }
      // The largest finite double has 309 integer digits, which "%.0f" prints in full, so 400
      // bytes hold any of them. Example: 1e300 keeps a 301-digit decimal and no value.
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", d);
      return CueIndex{std::nullopt, buf};
    }
    case Json::value_t::string: {
      std::optional<std::string> digits = canonical_decimal(value.get_ref<const std::string&>());
      if (!digits) return std::nullopt;
      std::optional<std::int64_t> v = parse_int(*digits);
      // The canonical digits are kept as the decimal text whatever parse_int returns.
      return CueIndex{v, *digits};
    }
    // null, arrays and maps are not indices.
    default: return std::nullopt;
  }
}

CueLookup::CueLookup(const std::vector<SubtitleCue>& cues) {
  // These are pointers to the vector's elements, so changing the vector's size after construction
  // would leave them dangling.
  for (const SubtitleCue& cue : cues) by_index_[cue.index] = &cue;
}

const SubtitleCue* CueLookup::find(const CueIndex& index) const {
  // An index without a 64-bit value finds nothing. Callers that got a cue may therefore
  // dereference the value.
  return index.value ? find(*index.value) : nullptr;
}

const SubtitleCue* CueLookup::find(std::int64_t index) const {
  auto it = by_index_.find(index);
  return it == by_index_.end() ? nullptr : it->second;
}

std::vector<std::string> string_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    std::string s = value_text(item);
    // Items whose text form is empty are skipped, so the list can be shorter than the input.
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::int64_t cue_index_value(const Json& cue) {
  const Json& raw = member(cue, "index");
  // A falsy index (missing, 0, false, "") returns 0 before any conversion. Strings beyond 64 bits
  // also end at 0.
  if (!json_truthy(raw)) return 0;
  const std::optional<CueIndex> index = convert_cue_index(raw);
  return index && index->value ? *index->value : 0;
}

double float_policy_value(const Json& value, double default_value, double minimum, double maximum) {
  std::optional<double> numeric = value.is_null() ? std::nullopt : json_to_float(value);
  // NaN would slip through the clamp and an infinity is no setting: both count as no number.
  const double chosen = numeric && std::isfinite(*numeric) ? *numeric : default_value;
  // Example: with default 0.35 and bounds 0.05–0.35, a policy of 0.5 gives 0.35 and null gives
  // 0.35.
  return std::min(std::max(chosen, minimum), maximum);
}

std::int64_t int_policy_value(const Json& value, std::int64_t default_value, std::int64_t minimum,
                              std::int64_t maximum) {
  // Reads like a cue index, so true gives 1, "3" gives 3 and 2.7 gives 2. Example: 10 with bounds
  // 1–4 gives 4.
  const std::optional<CueIndex> converted = convert_cue_index(value);
  std::int64_t chosen = default_value;
  // An integer beyond 64 bits is no setting either: it keeps the default.
  if (converted && converted->value) chosen = *converted->value;
  return std::min(std::max(chosen, minimum), maximum);
}

std::string sanitize_variant(const Json& value, const TextSet& allowed, Warnings* warnings,
                             std::optional<std::int64_t> cue_index) {
  return sanitize_choice(value, allowed, allowed_variants(), "keyword_highlight", "variant", warnings, cue_index);
}

std::string sanitize_motion(const Json& value, const TextSet& allowed, Warnings* warnings,
                            std::optional<std::int64_t> cue_index) {
  return sanitize_choice(value, allowed, allowed_motions(), "pop", "motion", warnings, cue_index);
}

std::string sanitize_intensity(const Json& value) {
  std::string given = text_or(value, "medium");
  // No trimming here: " high" becomes "medium".
  return allowed_intensities().contains(given) ? given : "medium";
}

std::string sanitize_importance(const Json& value) {
  // Trimmed and fully lower-cased by code point, so " HIGH " becomes "high".
  std::string given = text::trim(text_or(value, "medium"));
  std::u32string lowered;
  for (char32_t cp : text::decode_utf8(given)) text::append_lower_full(lowered, cp);
  given = text::encode_utf8(lowered);
  return allowed_intensities().contains(given) ? given : "medium";
}

std::vector<std::string> sanitize_highlight_terms(const Json& raw_cue, const SubtitleCue& cue, Warnings& warnings) {
  std::vector<std::string> terms;
  const Json& raw_terms = member(raw_cue, "highlight_terms");
  if (!raw_terms.is_array()) return terms;
  for (const Json& item : raw_terms) {
    std::string term = text::trim(text_or(item, ""));
    if (term.empty()) continue;
    // The search is a byte-exact, case-sensitive substring search of the cue's text.
    if (cue.text.find(term) == std::string::npos) {
      warnings.push_back("ignored missing highlight term for cue " + std::to_string(cue.index) + ": " + term);
      continue;
    }
    // A repeated term is dropped without a warning, because it was already found once.
    if (std::find(terms.begin(), terms.end(), term) != terms.end()) continue;
    terms.push_back(std::move(term));
    // Scanning stops at the fourth kept term. Later terms are not checked, so missing ones among
    // them raise no warning.
    if (terms.size() >= 4) break;
  }
  return terms;
}

bool effect_requires_highlight_terms(std::string_view effect_id, const Json& effect_rules, const Json& effect_library) {
  const Json& rule = member(effect_rules, effect_id);
  const Json& definition = member(effect_library, effect_id);
  const Json empty = Json::object();
  // A rule or definition that is not a map is read as an empty one, which requires nothing.
  return framework_effect_definition_requires_highlight(rule.is_object() ? rule : empty,
                                                        definition.is_object() ? definition : empty);
}

bool framework_effect_definition_requires_highlight(const Json& effect_rule, const Json& effect_definition) {
  const Json& rule_placement = member(effect_rule, "placement");
  // The rule's placement wins whenever it is truthy. Otherwise the definition's placement is used,
  // or "".
  const std::string placement = json_truthy(rule_placement) ? value_text(rule_placement)
                                                            : text_or(member(effect_definition, "placement"), "");
  if (placement.starts_with("inline")) return true;
  // Reads constraints.requires_exact_text of the definition.
  return json_truthy(member(member(effect_definition, "constraints"), "requires_exact_text"));
}

Json effect_plan(std::string_view template_id, Json cues) {
  Json plan = Json::object();
  // The version is always 1. The cues are moved in unchanged, in the caller's order.
  plan["version"] = 1;
  plan["template_id"] = template_id;
  plan["cues"] = std::move(cues);
  return plan;
}

Json text_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

std::string remove_whitespace(std::string_view text) {
  std::u32string kept;
  for (char32_t cp : text::decode_utf8(text))
    if (!text::is_space(cp)) kept += cp;
  return text::encode_utf8(kept);
}

std::string compact_display_text(std::string_view text) {
  // Punctuation is stripped first, then the result is trimmed, then inner white space is removed.
  return remove_whitespace(text::trim(subtitles::strip_subtitle_display_punctuation(text)));
}

}  // namespace tavirel_api::subtitle_effects
