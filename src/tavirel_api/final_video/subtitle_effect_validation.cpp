/*
 * Reduces a loosely shaped effect plan to entries that name a real cue and an effect the chosen
 * template accepts. validate_subtitle_effect_plan picks the template id and fetches its contract.
 * Framework contracts go to validate_effect_library_framework_plan, and all others keep legacy
 * variant entries. Both paths share the cue table, entry lookup, warning list and result shape
 * through the helpers below. Incoming warnings come first, followed by new ones in entry order.
 */
#include "tavirel_api/final_video/subtitle_effect_validation.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/final_video/loose_values.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

namespace tavirel_api::final_video {
namespace {

// "normal" passes this check, but the legacy path then drops such entries without a warning.
constexpr std::array<std::string_view, 6> VARIANTS{"numbered_point", "quote_card", "karaoke", "keyword_highlight",
                                                   "normal",         "impact"};
// An unknown motion is not rejected; the legacy path replaces it with "none".
constexpr std::array<std::string_view, 7> MOTIONS{"slide_up", "pop", "fade", "none", "fade_up", "impact", "pulse"};

using CueTable = std::map<std::int64_t, const SubtitleCue*>;

// Map assignment overwrites, so when two cues share an index the later one wins. The pointers
// refer into `cues`, so the table is only usable while that vector is alive and unchanged.
CueTable cue_table(const std::vector<SubtitleCue>& cues) {
  CueTable table;
  for (const SubtitleCue& cue : cues) table[cue.index] = &cue;
  return table;
}

// A non-array gives an empty list, and each element is kept in its text form.
Json incoming_warnings(const Json& warnings) {
  Json list = Json::array();
  if (warnings.is_array())
    for (const Json& warning : warnings) list.push_back(json_text(warning));
  return list;
}

// The provider argument, else the plan's, else the settings' entry as found.
Json plan_provider(const Json& provider, const Json& payload, const Json& effects) {
  // A falsy argument or plan provider is passed over. The settings' entry is returned even when
  // falsy, and is null when absent.
  if (json_truthy(provider)) return provider;
  if (const Json* own = member(payload, "provider"); own && json_truthy(*own)) return *own;
  const Json* configured = member(effects, "provider");
  return configured ? *configured : Json();
}

// The version is always 1, whichever path built the entries.
Json plan_document(const std::string& template_id, Json provider, Json entries, Json warnings) {
  Json plan = Json::object();
  plan["version"] = 1;
  plan["template_id"] = template_id;
  plan["provider"] = std::move(provider);
  plan["cues"] = std::move(entries);
  plan["warnings"] = std::move(warnings);
  return plan;
}

// The entry's cue, or none with the reason already recorded (a missing cue) or silently skipped.
struct EntryCue {
  std::int64_t index = 0;
  const SubtitleCue* cue = nullptr;
};

// Non-object entries and entries without a convertible index are skipped with no warning. An index
// with no cue, for example 7, adds "ignored cue index 7: cue does not exist".
std::optional<EntryCue> entry_cue(const Json& entry, const CueTable& table, Json& warnings) {
  if (!entry.is_object()) return std::nullopt;
  const Json* raw_index = member(entry, "index");
  const std::optional<std::int64_t> index = raw_index ? json_to_int(*raw_index) : std::nullopt;
  if (!index) return std::nullopt;
  const auto found = table.find(*index);
  if (found == table.end()) {
    warnings.push_back("ignored cue index " + std::to_string(*index) + ": cue does not exist");
    return std::nullopt;
  }
  return EntryCue{*index, found->second};
}

std::string ignored(std::int64_t index, std::string_view reason) {
  return "ignored cue index " + std::to_string(index) + ": " + std::string(reason);
}

}  // namespace

bool is_subtitle_effect_variant(std::string_view variant) {
  return std::find(VARIANTS.begin(), VARIANTS.end(), variant) != VARIANTS.end();
}

bool is_subtitle_effect_motion(std::string_view motion) {
  return std::find(MOTIONS.begin(), MOTIONS.end(), motion) != MOTIONS.end();
}

Json validate_subtitle_effect_plan(const Json& value, const std::vector<SubtitleCue>& cues, const Json& effects,
                                   const Json& provider, const Json& warnings) {
  // A non-object plan counts as empty, so the result keeps no cues but still carries the template
  // id, provider and warnings.
  const Json payload = value.is_object() ? value : Json::object();
  std::string template_id = text_or(payload, "template_id", "");
  // An empty or otherwise falsy plan id falls back to the settings, and then to the default.
  if (!member_truthy(payload, "template_id"))
    template_id = text_or(effects, "template_id", DEFAULT_SUBTITLE_EFFECT_TEMPLATE_ID);
  const Json contract = subtitle_templates::canvas_subtitle_template_contract(template_id);
  // The contract look-up is not guarded, so an unknown template's error reaches the caller.
  if (text_or(contract, "architecture", "") == "effect_library_template_framework")
    return validate_effect_library_framework_plan(payload, cues, effects, template_id, contract, provider, warnings);

  const CueTable table = cue_table(cues);
  Json warning_list = incoming_warnings(warnings);
  Json kept = Json::array();
  const Json* entries = member(payload, "cues");
  if (entries && entries->is_array()) {
    for (const Json& entry : *entries) {
      const std::optional<EntryCue> target = entry_cue(entry, table, warning_list);
      if (!target) continue;
      // A missing variant counts as "normal", so such entries vanish silently. Unknown variants
      // are dropped with a warning.
      const std::string variant = text_or(entry, "variant", "normal");
      if (!is_subtitle_effect_variant(variant)) {
        warning_list.push_back(ignored(target->index, "unsupported variant " + variant));
        continue;
      }
      if (variant == "normal") continue;
      std::string motion = text_or(entry, "motion", "none");
      if (!is_subtitle_effect_motion(motion)) motion = "none";
      const Json* requested_terms = member(entry, "highlight_terms");
      // A keyword_highlight entry is dropped only when terms were asked for and none occur in the
      // cue text. With no terms requested, it is kept with an empty list, and other variants are
      // always kept.
      Json terms = valid_highlight_terms(target->cue->text, requested_terms ? *requested_terms : Json());
      if (requested_terms && json_truthy(*requested_terms) && terms.empty() && variant == "keyword_highlight") {
        warning_list.push_back(ignored(target->index, "no highlight terms matched"));
        continue;
      }
      Json item = Json::object();
      item["index"] = target->index;
      item["variant"] = variant;
      item["highlight_terms"] = std::move(terms);
      item["motion"] = motion;
      // Intensity is copied as given, defaulting to "medium". Unlike the framework path, this path
      // does not check it against a fixed set.
      item["intensity"] = text_or(entry, "intensity", "medium");
      kept.push_back(std::move(item));
    }
  }
  return plan_document(template_id, plan_provider(provider, payload, effects), std::move(kept),
                       std::move(warning_list));
}

Json validate_effect_library_framework_plan(const Json& payload, const std::vector<SubtitleCue>& cues,
                                            const Json& effects, const std::string& template_id,
                                            const Json& template_contract, const Json& provider,
                                            const Json& warnings) {
  const CueTable table = cue_table(cues);
  Json warning_list = incoming_warnings(warnings);
  std::set<std::string> allowed;
  // The allowed ids come only from the contract's allowed_ai.effects. Without that list the set
  // stays empty, so every entry is warned about and dropped.
  if (const Json* allowed_ai = object_member(template_contract, "allowed_ai")) {
    const Json* listed = member(*allowed_ai, "effects");
    if (listed && listed->is_array())
      for (const Json& effect : *listed) {
        std::string id = json_text(effect);
        if (!id.empty()) allowed.insert(std::move(id));
      }
  }
  Json kept = Json::array();
  const Json* entries = member(payload, "cues");
  if (entries && entries->is_array()) {
    for (const Json& entry : *entries) {
      const std::optional<EntryCue> target = entry_cue(entry, table, warning_list);
      if (!target) continue;
      // The id is trimmed before the check, and an empty id is reported as "<empty>".
      const std::string effect_id = text::trim(text_or(entry, "effect_id", ""));
      if (effect_id.empty() || !allowed.contains(effect_id)) {
        warning_list.push_back(
            ignored(target->index, "unsupported effect_id " + (effect_id.empty() ? std::string("<empty>") : effect_id)));
        continue;
      }
      const Json* requested_terms = member(entry, "highlight_terms");
      const Json* intensity = member(entry, "intensity");
      Json item = Json::object();
      item["index"] = target->index;
      item["effect_id"] = effect_id;
      // Unlike the legacy keyword_highlight case, an entry whose terms all fail to match is still
      // kept, with an empty list.
      item["highlight_terms"] = valid_highlight_terms(target->cue->text, requested_terms ? *requested_terms : Json());
      item["intensity"] = valid_effect_intensity(intensity ? *intensity : Json());
      kept.push_back(std::move(item));
    }
  }
  return plan_document(template_id, plan_provider(provider, payload, effects), std::move(kept),
                       std::move(warning_list));
}

// A non-array value gives an empty list. Matching is a plain substring search of the trimmed term
// in the cue text.
Json valid_highlight_terms(std::string_view text, const Json& value) {
  Json terms = Json::array();
  if (!value.is_array()) return terms;
  std::set<std::string> seen;
  for (const Json& element : value) {
    // Falsy elements such as null or "" become empty and are skipped.
    const std::string term = json_truthy(element) ? text::trim(json_text(element)) : std::string();
    if (term.empty() || text.find(term) == std::string_view::npos || seen.contains(term)) continue;
    seen.insert(term);
    // Terms past the fourth are still marked as seen, but only the first four distinct matches are
    // kept. For example, with text "red apple", the terms ["apple", " apple ", "pear"] give
    // ["apple"].
    if (terms.size() < 4) terms.push_back(term);
  }
  return terms;
}

// A falsy value gives "medium". Comparison is exact, so "HIGH" also gives "medium".
std::string valid_effect_intensity(const Json& value) {
  const std::string intensity = json_truthy(value) ? json_text(value) : std::string("medium");
  return intensity == "low" || intensity == "medium" || intensity == "high" ? intensity : "medium";
}

}  // namespace tavirel_api::final_video
