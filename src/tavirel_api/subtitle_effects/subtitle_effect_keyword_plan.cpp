// The keyword-only path of the plan sanitiser: the model only marks cues, words and their
// importance; each mark's effect is chosen here by a fixed rule.
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_limits.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_sanitizers.hpp"
#include "tavirel_api/subtitle_effects/value_reads.hpp"

namespace tavirel_api::subtitle_effects {
namespace {

// The one template with its own selection rule in local_effect_id_for_keyword_mark.
constexpr std::string_view kRoseBrownTemplate = "ai_framework_rose_brown_v1";

// Returns a reference, so the empty fallback is a static that outlives each call.
const Json& map_or_empty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

}  // namespace

// Cues are checked as in the framework path, but the answer only yields marks; effects are then
// assigned locally and the plan is built with the selected template_id.
Json sanitize_keyword_only_framework_plan(const Json& raw_plan, const std::vector<SubtitleCue>& cues,
                                          std::string_view template_id, const Json& template_contract,
                                          Warnings& warnings) {
  const CueLookup lookup(cues);
  const Json& raw_cues = member(raw_plan, "cues");
  Json marks = Json::array();
  if (raw_cues.is_array()) {
    for (const Json& raw_cue : raw_cues) {
      if (!raw_cue.is_object()) continue;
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
      warn_ignored_keyword_only_fields(raw_cue, *index->value, warnings);
      const std::vector<std::string> terms = sanitize_highlight_terms(raw_cue, *cue, warnings);
      const std::string importance = sanitize_importance(member(raw_cue, "importance"));
      // A mark is kept if it has terms or its importance is not low; a low-importance cue without
      // terms is dropped silently.
      if (terms.empty() && importance == "low") continue;
      Json mark = Json::object();
      mark["index"] = *index->value;
      mark["highlight_terms"] = text_array(terms);
      mark["importance"] = importance;
      marks.push_back(std::move(mark));
    }
  }
  Json entries = local_effect_plan_from_keyword_marks(marks, cues, template_id, template_contract, warnings);
  return effect_plan(template_id, std::move(entries));
}

// A key set to null counts as absent; the fields are listed in the fixed order effect_id, variant,
// motion.
void warn_ignored_keyword_only_fields(const Json& raw_cue, std::int64_t cue_index, Warnings& warnings) {
  std::string fields;
  for (const char* key : {"effect_id", "variant", "motion"}) {
    if (!raw_cue.is_object() || !raw_cue.contains(key) || raw_cue[key].is_null()) continue;
    fields += (fields.empty() ? "" : ", ") + std::string(key);
  }
  if (!fields.empty())
    warnings.push_back("ignored keyword-only effect fields for cue " + std::to_string(cue_index) + ": " + fields);
}

// Each mark's effect comes from local_effect_id_for_keyword_mark; marks whose cue is unknown or
// that get no effect are skipped without a warning.
Json local_effect_plan_from_keyword_marks(const Json& marks, const std::vector<SubtitleCue>& cues,
                                          std::string_view template_id, const Json& template_contract,
                                          Warnings& warnings) {
  const CueLookup lookup(cues);
  const std::vector<std::string> allowed_list = string_list(member(member(template_contract, "allowed_ai"), "effects"));
  const TextSet allowed(allowed_list.begin(), allowed_list.end());
  const Json& effect_rules = map_or_empty(member(template_contract, "effect_rules"));
  const Json& director_policy = map_or_empty(member(template_contract, "director_policy"));
  const Json& library = subtitle_effect_by_id_shared();

  Json entries = Json::array();
  static const Json no_marks = Json::array();
  const Json& mark_list = marks.is_array() ? marks : no_marks;
  // `place` is the mark's position in the mark list, so ordinal 0 is the first kept mark, not
  // necessarily the first cue.
  for (std::size_t place = 0; place < mark_list.size(); ++place) {
    const Json& mark = mark_list[place];
    const SubtitleCue* cue = lookup.find(cue_index_value(mark));
    if (!cue) continue;
    const std::string effect_id = local_effect_id_for_keyword_mark(mark, *cue, place, template_id, allowed);
    if (effect_id.empty()) continue;
    std::vector<std::string> terms;
    // Only terms occurring verbatim in the cue text survive; the effect was already chosen from
    // the unfiltered list.
    for (std::string& term : string_list(member(mark, "highlight_terms")))
      if (cue->text.find(term) != std::string::npos) terms.push_back(std::move(term));
    if (terms.empty() && effect_requires_highlight_terms(effect_id, effect_rules, library)) {
      warnings.push_back("ignored cue " + std::to_string(cue->index) + ": local effect " + effect_id +
                         " requires highlight terms");
      continue;
    }
    Json entry = Json::object();
    entry["index"] = cue->index;
    entry["effect_id"] = effect_id;
    entry["highlight_terms"] = text_array(terms);
    // Intensity is not taken from the answer on this path; every entry gets medium.
    entry["intensity"] = "medium";
    entries.push_back(std::move(entry));
  }
  return limit_effect_library_framework_density(entries, static_cast<std::int64_t>(cues.size()), template_id,
                                                director_policy, warnings);
}

// Rules are tried in order and the first whose effect is allowed wins; lengths are counted over
// the compacted cue text.
std::string local_effect_id_for_keyword_mark(const Json& mark, const SubtitleCue& cue, std::size_t ordinal,
                                             std::string_view template_id, const TextSet& allowed_effects) {
  const std::size_t compact_length = text::length(compact_display_text(cue.text));
  const std::vector<std::string> terms = string_list(member(mark, "highlight_terms"));
  const std::string first_term = terms.empty() ? std::string() : terms.front();
  const std::string importance = sanitize_importance(member(mark, "importance"));
  const auto allowed = [&](std::string_view effect_id) { return allowed_effects.contains(effect_id); };

  if (template_id == kRoseBrownTemplate) {
    // Example on the rose-brown template: importance high, a first term of 2 characters and a
    // compacted cue of 5 give keyword_hold if allowed. The same mark with a cue of 10 falls to the
    // next rule and, as ordinal 0, gets word_stagger_reveal.
    if (importance == "high" && !first_term.empty() && text::length(first_term) <= 5 && compact_length <= 6 &&
        allowed("keyword_hold"))
      return "keyword_hold";
    if (ordinal == 0 && compact_length <= 14 && allowed("word_stagger_reveal")) return "word_stagger_reveal";
  }
  // On any template, a mark with terms gets inline_keyword_pop when allowed; otherwise a compacted
  // cue of at most 14 gets word_stagger_reveal.
  if (!terms.empty() && allowed("inline_keyword_pop")) return "inline_keyword_pop";
  if (compact_length <= 14 && allowed("word_stagger_reveal")) return "word_stagger_reveal";
  // Empty means no effect, and the caller drops the mark.
  return {};
}

}  // namespace tavirel_api::subtitle_effects
