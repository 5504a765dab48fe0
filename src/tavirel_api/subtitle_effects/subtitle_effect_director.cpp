/*
 * Turns one director request into a checked plan: the provider is chosen, the prompt is built from
 * the script text, cues and template, the text generator is asked, and the reply's JSON object
 * goes through the plan sanitiser. The parse warning, if any, comes first in the warnings,
 * followed by the sanitiser's own.
 */
#include "tavirel_api/subtitle_effects/subtitle_effect_director.hpp"

#include "tavirel_api/ai_text/bailian.hpp"
#include "tavirel_api/ai_text/rewrite.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_prompts.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_sanitizers.hpp"
#include "tavirel_api/subtitle_effects/value_reads.hpp"

namespace tavirel_api::subtitle_effects {

RewriteProvider normalize_provider(const std::optional<std::string>& provider, RewriteProvider default_provider) {
  // An empty optional compares unequal to each literal, so a missing provider reaches the default.
  if (provider == "deepseek") return RewriteProvider::deepseek;
  if (provider == "bailian") return RewriteProvider::bailian;
  return default_provider;
}

SubtitleEffectDirector::SubtitleEffectDirector(std::shared_ptr<const Settings> settings,
                                               std::shared_ptr<const TextGenerator> rewriter,
                                               TemplateContractLookup contracts)
    : settings_(std::move(settings)), rewriter_(std::move(rewriter)), contracts_(std::move(contracts)) {
  // The rewriter may be null, since generate falls back to a RewriteService; settings and the
  // contract lookup are used on every call and must be present.
  if (!settings_) throw std::invalid_argument("SubtitleEffectDirector needs settings");
  if (!contracts_) throw std::invalid_argument("SubtitleEffectDirector needs a template contract lookup");
}

Json SubtitleEffectDirector::generate(const Json& inputs, const std::vector<SubtitleCue>& cues,
                                      const Json& template_definition,
                                      const std::optional<std::string>& provider) const {
  const RewriteProvider selected = normalize_provider(provider, settings_->rewrite_provider);
  const std::string script_text = text_or(member(inputs, "script_text"), "");
  const std::string prompt = build_subtitle_effect_director_prompt(script_text, cues, template_definition, contracts_);

  std::shared_ptr<const TextGenerator> service = rewriter_;
  // Built anew on each call when no rewriter was injected.
  if (!service) service = std::make_shared<RewriteService>(settings_);
  std::string answer;
  try {
    answer = service->generate_text(prompt, selected, "subtitle_director");
  } catch (const PurposeNotSupportedError&) {
    // Same prompt and provider, without the purpose; an error from this second call propagates.
    answer = service->generate_text(prompt, selected);
  }

  Warnings warnings;
  std::optional<Json> parsed = parse_json_object(answer);
  if (!parsed) warnings.push_back("AI response did not contain a JSON object.");
  // With no object the sanitiser still runs on {}, and its plan is what gets returned.
  Json raw_plan = parsed ? std::move(*parsed) : Json::object();
  SanitizedEffectPlan sanitized = sanitize_subtitle_effect_plan(raw_plan, cues, template_definition, contracts_);
  for (std::string& warning : sanitized.warnings) warnings.push_back(std::move(warning));

  Json result = Json::object();
  result["prompt"] = prompt;
  result["raw_plan"] = std::move(raw_plan);
  result["plan"] = std::move(sanitized.plan);
  result["warnings"] = text_array(warnings);
  return result;
}

}  // namespace tavirel_api::subtitle_effects
