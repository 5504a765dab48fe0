// The entry point of the plan sanitiser and its variant path (ASS templates and legacy canvas
// templates, whose answer names a variant and a motion per cue).
#include "tavirel_api/subtitle_effects/subtitle_effect_sanitizers.hpp"

#include "tavirel_api/subtitle_effects/value_reads.hpp"

namespace tavirel_api::subtitle_effects {
namespace {

// The same text the prompt builder compares against, so an answer is sanitised in the form it was
// asked for.
constexpr std::string_view kFrameworkArchitecture = "effect_library_template_framework";

TextSet text_set(const std::vector<std::string>& items) { return TextSet(items.begin(), items.end()); }

}  // namespace

SanitizedEffectPlan sanitize_subtitle_effect_plan(const Json& raw_plan, const std::vector<SubtitleCue>& cues,
                                                  const Json& template_definition,
                                                  const TemplateContractLookup& contracts) {
  SanitizedEffectPlan result;
  Warnings& warnings = result.warnings;
  // The selected template's id is always written into the plan, whatever the answer names.
  const std::string template_id = text_or(member(template_definition, "template_id"), "plain");
  // A missing id in the answer also differs, so it gets this warning too.
  if (text_or(member(raw_plan, "template_id"), "") != template_id)
    warnings.push_back("template_id corrected to selected template");
  const std::string renderer = text_or(member(template_definition, "renderer"), "ass");

  Json allowed_ai = Json::object();
  if (renderer == "html_canvas") {
    const Json contract = contracts(template_id);
    if (text_or(member(contract, "architecture"), "") == kFrameworkArchitecture) {
      // Framework templates leave here. Their sanitiser adds to the same warnings list.
      result.plan = sanitize_effect_library_framework_plan(raw_plan, cues, template_id, contract, warnings);
      return result;
    }
    // Only a map allowed_ai restricts choices. Otherwise the sets below stay empty and the module
    // sets apply.
    if (member(contract, "allowed_ai").is_object()) allowed_ai = contract["allowed_ai"];
  }
  // Empty sets stand for the module sets in the field sanitisers.
  const TextSet variants = text_set(string_list(member(allowed_ai, "variants")));
  const TextSet motions = text_set(string_list(member(allowed_ai, "motions")));
  const CueLookup lookup(cues);

  Json plan_cues = Json::array();
  const Json& raw_cues = member(raw_plan, "cues");
  if (raw_cues.is_array()) {
    for (const Json& raw_cue : raw_cues) {
      if (!raw_cue.is_object()) continue;
      // Entries that are not maps were skipped silently above. A bad index gets a warning.
      const std::optional<CueIndex> index = convert_cue_index(member(raw_cue, "index"));
      if (!index) {
        warnings.push_back("ignored cue with invalid index");
        continue;
      }
      // find yields null for an index without a 64-bit value, so the value is always set past this
      // check.
      const SubtitleCue* cue = lookup.find(*index);
      if (!cue) {
        warnings.push_back("ignored unknown cue index: " + index->decimal);
        continue;
      }
      const std::vector<std::string> terms = sanitize_highlight_terms(raw_cue, *cue, warnings);
      // Checks the answer's own variant text, before sanitising: a keyword highlight with no
      // usable terms is dropped without a further warning.
      if (terms.empty() && text_or(member(raw_cue, "variant"), "") == "keyword_highlight") continue;
      Json entry = Json::object();
      entry["index"] = *index->value;
      // Passing the index makes corrected variants and motions report a warning.
      entry["variant"] = sanitize_variant(member(raw_cue, "variant"), variants, &warnings, *index->value);
      entry["highlight_terms"] = text_array(terms);
      entry["motion"] = sanitize_motion(member(raw_cue, "motion"), motions, &warnings, *index->value);
      entry["intensity"] = sanitize_intensity(member(raw_cue, "intensity"));
      plan_cues.push_back(std::move(entry));
    }
  }
  // Entries keep the answer's order. Duplicate indices are kept as given.
  result.plan = effect_plan(template_id, std::move(plan_cues));
  return result;
}

}  // namespace tavirel_api::subtitle_effects
