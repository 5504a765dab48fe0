#pragma once
// The subtitle effect director: asks the language model which cues of a final video deserve
// emphasis and which of their words to highlight, within what the chosen template allows, and
// cleans the answer into a subtitle effect plan. It never changes cue texts or times.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/jobs/stages/text_generator.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_plan.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitle_effects {

// Raised by a text generator that cannot take a purpose: the director then asks once more
// without one. No other error is retried.
class PurposeNotSupportedError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "deepseek" and "bailian" as given; anything else (none, empty, "tavirel", other texts) gives
// the default, so a job's own "tavirel" yields to the configured provider.
RewriteProvider normalize_provider(const std::optional<std::string>& provider, RewriteProvider default_provider);

class SubtitleEffectDirector {
 public:
  // Without a rewriter, each generate builds a RewriteService from the settings. `contracts` is
  // the template registry's (subtitle_templates::canvas_template_contracts) outside tests.
  SubtitleEffectDirector(std::shared_ptr<const Settings> settings, std::shared_ptr<const TextGenerator> rewriter,
                         TemplateContractLookup contracts);

  // {"prompt", "raw_plan" (the answer's JSON object, {} when it held none), "plan" (sanitised),
  // "warnings"}. Only inputs["script_text"] is read. Errors of the language-model request
  // reach the caller unchanged.
  Json generate(const Json& inputs, const std::vector<SubtitleCue>& cues, const Json& template_definition,
                const std::optional<std::string>& provider) const;

  const Settings& settings() const { return *settings_; }

 private:
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<const TextGenerator> rewriter_;
  TemplateContractLookup contracts_;
};

}  // namespace tavirel_api::subtitle_effects
