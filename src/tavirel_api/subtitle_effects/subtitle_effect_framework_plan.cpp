// The framework path of the plan sanitiser: effect-library templates, whose answer names an
// allowed effect per cue.
#include <algorithm>
#include <unordered_set>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_limits.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_sanitizers.hpp"
#include "tavirel_api/subtitle_effects/value_reads.hpp"

namespace tavirel_api::subtitle_effects {
namespace {

// Cue members the framework answer may carry; any other member that looks visual is reported by
// warn_ignored_framework_visual_fields.
const TextSet& allowed_cue_fields() {
  static const TextSet set{"index", "effect_id", "highlight_terms", "intensity"};
  return set;
}

// Exact lower-cased names taken as visual fields; kVisualTokens adds a substring test for names
// not listed here.
const TextSet& visual_field_hints() {
  static const TextSet set{"align",     "animation", "background", "background_color", "canvas",  "color",
                           "css",       "delay",     "duration",   "easing",           "fill",    "font",
                           "font_size", "frame",     "keyframes",  "layer",            "layout",  "left",
                           "opacity",   "position",  "right",      "scale",            "size",    "style",
                           "top",       "transform", "x",          "y",                "z_index"};
  return set;
}

constexpr std::string_view kVisualTokens[] = {"color", "css", "font", "frame", "position", "style"};

// The rule's limit, else the definition's, else `fallback`; zero and values that are no whole
// number fall through to the next source.
std::int64_t term_limit(const Json& rule, const Json& constraints, std::string_view key, std::int64_t fallback) {
  // Example: rule {"max_terms": 2} with constraints {"max_terms": 1} gives 2; a rule without the
  // key gives 1; neither source gives the fallback.
  for (const Json* source : {&member(rule, key), &member(constraints, key)}) {
    if (!json_truthy(*source)) continue;
    const std::optional<CueIndex> converted = convert_cue_index(*source);
    if (converted && converted->value) return *converted->value;
  }
  return fallback;
}

struct TermLimits {
  std::int64_t max_terms;
  std::int64_t max_term_chars;
};

// `definition` is the library entry of the effect; its limits sit under "constraints", and a
// missing or non-object member is read as empty. Without either source a cue keeps at most 4 terms
// of at most 99 characters.
TermLimits term_limits(const Json& rule, const Json& definition) {
  const Json& constraints_value = member(definition, "constraints");
  const Json empty = Json::object();
  const Json& constraints = constraints_value.is_object() ? constraints_value : empty;
  return {term_limit(rule, constraints, "max_terms", 4), term_limit(rule, constraints, "max_term_chars", 99)};
}

}  // namespace

// Each raw cue is checked in a fixed order: index, known cue, visual-field warning, allowed
// effect, highlight terms. A cue rejected later still reports its ignored visual fields. The
// answer's template_id is only compared; the plan is built with the selected one.
Json sanitize_effect_library_framework_plan(const Json& raw_plan, const std::vector<SubtitleCue>& cues,
                                            std::string_view template_id, const Json& template_contract,
                                            Warnings& warnings) {
  if (text_or(member(raw_plan, "template_id"), "") != template_id)
    warnings.push_back("template_id corrected to selected template");
  // Keyword-only templates take the other sanitiser after the template_id warning; a contract
  // without a mode counts as full_director.
  if (text_or(member(template_contract, "ai_director_mode"), "full_director") == "keyword_only")
    return sanitize_keyword_only_framework_plan(raw_plan, cues, template_id, template_contract, warnings);

  const std::vector<std::string> allowed_list = string_list(member(member(template_contract, "allowed_ai"), "effects"));
  const TextSet allowed(allowed_list.begin(), allowed_list.end());
  const Json empty = Json::object();
  const Json& rules_value = member(template_contract, "effect_rules");
  const Json& effect_rules = rules_value.is_object() ? rules_value : empty;
  const Json& policy_value = member(template_contract, "director_policy");
  const Json& director_policy = policy_value.is_object() ? policy_value : empty;
  const Json& library = subtitle_effect_by_id_shared();
  const CueLookup lookup(cues);

  const Json& raw_cues = member(raw_plan, "cues");
  Json accepted = Json::array();
  if (raw_cues.is_array()) {
    for (const Json& raw_cue : raw_cues) {
      if (!raw_cue.is_object()) continue;
      // An index that does not convert is dropped with a warning; one that converts but matches no
      // cue is dropped with its decimal text in the warning.
      const std::optional<CueIndex> index = convert_cue_index(member(raw_cue, "index"));
      if (!index) {
        warnings.push_back("ignored cue with invalid index");
        continue;
      }
      const SubtitleCue* cue = lookup.find(*index);
      if (!cue) {
        warnings.push_back("ignored unknown cue index: " + index->decimal);
        continue;
      }
      warn_ignored_framework_visual_fields(raw_cue, *index->value, warnings);
      const std::string effect_id = text::trim(text_or(member(raw_cue, "effect_id"), ""));
      // A blank effect_id is reported as <empty>; any id missing from the contract's allowed
      // effects is rejected even if the library knows it.
      if (effect_id.empty() || !allowed.contains(effect_id)) {
        warnings.push_back("ignored cue " + index->decimal + ": unsupported effect_id " +
                           (effect_id.empty() ? std::string("<empty>") : effect_id));
        continue;
      }
      const Json& rule = member(effect_rules, effect_id);
      const Json& definition = member(library, effect_id);
      // A missing or non-object rule or definition is passed as {}, so the term limits fall back
      // to their defaults.
      const std::vector<std::string> terms =
          sanitize_framework_highlight_terms(raw_cue, *cue, rule.is_object() ? rule : empty,
                                             definition.is_object() ? definition : empty, warnings);
      // Terms may be empty here when the answer gave none and no inference applied; only effects
      // that need highlight terms drop the cue.
      if (terms.empty() && effect_requires_highlight_terms(effect_id, effect_rules, library)) {
        warnings.push_back("ignored cue " + index->decimal + ": no highlight terms matched");
        continue;
      }
      Json entry = Json::object();
      entry["index"] = *index->value;
      entry["effect_id"] = effect_id;
      entry["highlight_terms"] = text_array(terms);
      entry["intensity"] = sanitize_intensity(member(raw_cue, "intensity"));
      accepted.push_back(std::move(entry));
    }
  }
  // Density is limited over the accepted entries against the total cue count, after all per-cue
  // checks.
  Json kept = limit_effect_library_framework_density(accepted, static_cast<std::int64_t>(cues.size()), template_id,
                                                     director_policy, warnings);
  return effect_plan(template_id, std::move(kept));
}

std::vector<std::string> sanitize_framework_highlight_terms(const Json& raw_cue, const SubtitleCue& cue,
                                                            const Json& effect_rule, const Json& effect_definition,
                                                            Warnings& warnings) {
  const TermLimits limits = term_limits(effect_rule, effect_definition);
  const Json& raw_terms = member(raw_cue, "highlight_terms");
  // With no terms given, the whole short cue is offered as a term only when the rule or definition
  // demands highlighting.
  if (!raw_terms.is_array() || raw_terms.empty()) {
    if (framework_effect_definition_requires_highlight(effect_rule, effect_definition))
      return infer_framework_highlight_terms_from_short_cue(cue, limits.max_terms, limits.max_term_chars);
    return {};
  }
  const std::string cue_number = std::to_string(cue.index);
  std::vector<std::string> terms;
  for (const Json& item : raw_terms) {
    std::string term = text::trim(text_or(item, ""));
    if (term.empty()) continue;
    // Matching is by bytes; a term absent from the cue text is replaced by its longest piece that
    // does occur, and the warning names both.
    if (cue.text.find(term) == std::string::npos) {
      std::string piece = recover_near_miss_highlight_term(cue.text, term, limits.max_term_chars);
      if (piece.empty()) {
        warnings.push_back("ignored missing highlight term for cue " + cue_number + ": " + term);
        continue;
      }
      warnings.push_back("recovered highlight term for cue " + cue_number + ": " + term + " -> " + piece);
      term = std::move(piece);
    }
    // Only terms found verbatim can fail here, since a recovered piece was already bounded by
    // max_term_chars during its search.
    if (static_cast<std::int64_t>(text::length(term)) > limits.max_term_chars) {
      warnings.push_back("ignored overlong highlight term for cue " + cue_number + ": " + term);
      continue;
    }
    // Duplicates are skipped without a warning and do not count toward max_terms.
    if (std::find(terms.begin(), terms.end(), term) != terms.end()) continue;
    terms.push_back(std::move(term));
    // Items after the limit is reached are neither checked nor warned about.
    if (static_cast<std::int64_t>(terms.size()) >= limits.max_terms) break;
  }
  return terms;
}

std::string recover_near_miss_highlight_term(std::string_view cue_text, std::string_view term,
                                             std::int64_t max_term_chars) {
  // Whitespace is removed before the search, and pieces are compared as code points, so a piece
  // never splits a UTF-8 sequence; a compact term under two code points yields nothing.
  const std::u32string compact = text::decode_utf8(remove_whitespace(term));
  if (compact.size() < 2) return {};
  const std::u32string text32 = text::decode_utf8(cue_text);
  // A piece longer than the cue text cannot occur in it, so the search starts no longer than that.
  const auto longest = static_cast<std::size_t>(std::min<std::int64_t>(
      {static_cast<std::int64_t>(compact.size()), max_term_chars, static_cast<std::int64_t>(text32.size())}));
  const std::u32string_view whole(compact);
  // Longest pieces first, leftmost first within a length. Example with the default limit: cue "big
  // win today", term "bigwin": longest is 6; no piece of 6, 5 or 4 occurs, and "big" is the first
  // piece of 3 found, so "big" is returned.
  for (std::size_t length = longest; length >= 2; --length)
    for (std::size_t start = 0; start + length <= compact.size(); ++start) {
      const std::u32string_view piece = whole.substr(start, length);
      if (text32.find(piece) != std::u32string::npos) return text::encode_utf8(piece);
    }
  return {};
}

std::vector<std::string> infer_framework_highlight_terms_from_short_cue(const SubtitleCue& cue, std::int64_t max_terms,
                                                                        std::int64_t max_term_chars) {
  if (max_terms <= 0 || max_term_chars <= 0) return {};
  std::string compact = compact_display_text(cue.text);
  // A cue whose compact form is longer than max_term_chars gives no inferred term.
  if (compact.empty() || static_cast<std::int64_t>(text::length(compact)) > max_term_chars) return {};
  // Joined across spaces or punctuation the term may not occur in the line, and the renderer
  // could not place it.
  if (cue.text.find(compact) == std::string::npos) return {};
  return {std::move(compact)};
}

void warn_ignored_framework_visual_fields(const Json& raw_cue, std::int64_t cue_index, Warnings& warnings) {
  if (!raw_cue.is_object()) return;
  std::vector<std::string> fields;
  for (const auto& [key, value] : raw_cue.items())
    if (!allowed_cue_fields().contains(key) && looks_like_visual_field(key)) fields.push_back(key);
  if (fields.empty()) return;
  std::sort(fields.begin(), fields.end());  // UTF-8 byte order is code-point order
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) joined += (i ? ", " : "") + fields[i];
  warnings.push_back("ignored visual fields for cue " + std::to_string(cue_index) + ": " + joined);
}

// Trimmed, fully lower-cased and matched exactly against visual_field_hints, else by substring:
// "Text_Color" becomes "text_color", which contains "color", so it counts.
bool looks_like_visual_field(std::string_view field_name) {
  std::u32string lowered;
  for (char32_t cp : text::decode_utf8(text::trim(field_name))) text::append_lower_full(lowered, cp);
  const std::string normalized = text::encode_utf8(lowered);
  if (visual_field_hints().contains(normalized)) return true;
  return std::any_of(std::begin(kVisualTokens), std::end(kVisualTokens),
                     [&](std::string_view token) { return normalized.find(token) != std::string::npos; });
}

}  // namespace tavirel_api::subtitle_effects
