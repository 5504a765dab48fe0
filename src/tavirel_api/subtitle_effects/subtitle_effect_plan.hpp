#pragma once
// The subtitle effect plan and what every plan sanitiser shares: the value sets, the lenient
// readers of the model's answer and the field sanitisers.
//
// A plan is {"version": 1, "template_id": <the selected template>, "cues": [...]}, its cues in
// the answer's order. Three kinds, by template:
// - variant plan (ASS templates and legacy canvas templates): cue {index, variant,
//   highlight_terms, motion, intensity};
// - framework plan (effect-library templates): cue {index, effect_id, highlight_terms, intensity};
// - keyword-only plan (effect-library templates in keyword-only mode): the framework cue, with
//   the effect chosen locally and intensity always "medium".
//
// Answers are read leniently: null, false, zero and empty texts, lists and maps count as empty;
// values of the wrong kind count as missing; problems become warnings, never errors.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitle_effects {

using Warnings = std::vector<std::string>;
using TextSet = std::set<std::string, std::less<>>;

// The contract of a canvas template by its id, as the template registry builds it. Passed in,
// so that this library does not depend on the template library that depends on it.
using TemplateContractLookup = std::function<Json(const std::string& template_id)>;

const TextSet& allowed_variants();     // normal, keyword_highlight, quote_card, numbered_point, karaoke, impact
const TextSet& allowed_motions();      // none, fade, fade_up, pop, pulse, slide_up, impact
const TextSet& allowed_intensities();  // low, medium, high

// An answer's cue index as an integer: integers as they are, true/false as 1/0, finite floats
// cut toward zero, texts holding a decimal integer (sign and surrounding white space allowed).
// `decimal` is its exact decimal text; `value` is unset when the integer does not fit 64 bits
// (no cue can have it).
struct CueIndex {
  std::optional<std::int64_t> value;
  std::string decimal;
};
std::optional<CueIndex> convert_cue_index(const Json& value);

// The cues by index; a later cue with the same index wins.
// Holds pointers into `cues`, which must outlive it.
class CueLookup {
 public:
  explicit CueLookup(const std::vector<SubtitleCue>& cues);
  const SubtitleCue* find(const CueIndex& index) const;
  const SubtitleCue* find(std::int64_t index) const;

 private:
  std::unordered_map<std::int64_t, const SubtitleCue*> by_index_;
};

// For a list: each item's text form, empty ones dropped (nothing trimmed, duplicates kept).
// Anything else: an empty list.
std::vector<std::string> string_list(const Json& value);

// A plan cue entry's index as an integer; 0 when missing, empty or not convertible.
std::int64_t cue_index_value(const Json& cue);

// The value as a number (the default when it does not convert), clamped into the bounds.
double float_policy_value(const Json& value, double default_value, double minimum, double maximum);
std::int64_t int_policy_value(const Json& value, std::int64_t default_value, std::int64_t minimum,
                              std::int64_t maximum);

// The value when it is allowed (an empty `allowed` means the module set), else
// "keyword_highlight" / "pop", with a warning when `warnings` and `cue_index` are given.
std::string sanitize_variant(const Json& value, const TextSet& allowed = {}, Warnings* warnings = nullptr,
                             std::optional<std::int64_t> cue_index = std::nullopt);
std::string sanitize_motion(const Json& value, const TextSet& allowed = {}, Warnings* warnings = nullptr,
                            std::optional<std::int64_t> cue_index = std::nullopt);
// "low", "medium" or "high" exactly, else "medium".
std::string sanitize_intensity(const Json& value);
// Trimmed and lower-cased "low", "medium" or "high", else "medium".
std::string sanitize_importance(const Json& value);

// The raw cue's highlight terms that occur in the cue text: trimmed, no repeats, at most four,
// with a warning for each term not found.
std::vector<std::string> sanitize_highlight_terms(const Json& raw_cue, const SubtitleCue& cue, Warnings& warnings);

// Whether an effect can only be drawn with highlight terms: its placement (the rule's, else the
// definition's) begins with "inline", or its definition demands exact text.
bool effect_requires_highlight_terms(std::string_view effect_id, const Json& effect_rules, const Json& effect_library);
bool framework_effect_definition_requires_highlight(const Json& effect_rule, const Json& effect_definition);

// A plan map {"version": 1, "template_id", "cues"}.
Json effect_plan(std::string_view template_id, Json cues);

// Helpers of the sanitisers.
Json text_array(const std::vector<std::string>& items);
std::string remove_whitespace(std::string_view text);
// The cue text without display punctuation and white space: what a short cue shows.
std::string compact_display_text(std::string_view text);

}  // namespace tavirel_api::subtitle_effects
