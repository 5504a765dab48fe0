#pragma once
// Turning the language model's parsed answer into a clean subtitle effect plan. The answer is
// untrusted: unknown cues, values outside the template's choices and words that are not in the
// subtitle are dropped or corrected one by one, each with a warning; a plan always comes out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_plan.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitle_effects {

struct SanitizedEffectPlan {
  Json plan;
  Warnings warnings;
};

// The one entry point: effect-library templates (canvas templates whose contract has the
// framework architecture) take the framework path, every other template the variant path.
// `contracts` is asked only for "html_canvas" templates.
SanitizedEffectPlan sanitize_subtitle_effect_plan(const Json& raw_plan, const std::vector<SubtitleCue>& cues,
                                                  const Json& template_definition,
                                                  const TemplateContractLookup& contracts);

// The framework path: cues naming an allowed effect, with highlight terms found, repaired or
// inferred where the effect needs them, then the director policy's limits. A keyword-only
// contract hands the answer to the keyword-only path.
Json sanitize_effect_library_framework_plan(const Json& raw_plan, const std::vector<SubtitleCue>& cues,
                                            std::string_view template_id, const Json& template_contract,
                                            Warnings& warnings);

// Highlight terms of a framework cue, within the effect's limits (most terms, longest term).
std::vector<std::string> sanitize_framework_highlight_terms(const Json& raw_cue, const SubtitleCue& cue,
                                                            const Json& effect_rule, const Json& effect_definition,
                                                            Warnings& warnings);

// The longest piece (at least two characters, at most `max_term_chars`) of the term without
// its white space that occurs in the cue text, the leftmost among equals; empty when none does.
std::string recover_near_miss_highlight_term(std::string_view cue_text, std::string_view term,
                                             std::int64_t max_term_chars);

// A cue short enough to be emphasised whole: its shown text without white space as the one term,
// when that occurs in the line as it stands.
std::vector<std::string> infer_framework_highlight_terms_from_short_cue(const SubtitleCue& cue, std::int64_t max_terms,
                                                                        std::int64_t max_term_chars);

// Warns about keys of a framework cue that set visual properties the template owns.
void warn_ignored_framework_visual_fields(const Json& raw_cue, std::int64_t cue_index, Warnings& warnings);
bool looks_like_visual_field(std::string_view field_name);

// The keyword-only path: the model marks cues, words and importance; the effects are chosen here.
Json sanitize_keyword_only_framework_plan(const Json& raw_plan, const std::vector<SubtitleCue>& cues,
                                          std::string_view template_id, const Json& template_contract,
                                          Warnings& warnings);
void warn_ignored_keyword_only_fields(const Json& raw_cue, std::int64_t cue_index, Warnings& warnings);
// Keyword marks {index, highlight_terms, importance} to cue entries, after the policy's limits.
Json local_effect_plan_from_keyword_marks(const Json& marks, const std::vector<SubtitleCue>& cues,
                                          std::string_view template_id, const Json& template_contract,
                                          Warnings& warnings);
// The effect for one mark, or empty for none. `ordinal` is the mark's place in the mark list.
std::string local_effect_id_for_keyword_mark(const Json& mark, const SubtitleCue& cue, std::size_t ordinal,
                                             std::string_view template_id, const TextSet& allowed_effects);

}  // namespace tavirel_api::subtitle_effects
