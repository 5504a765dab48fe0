#pragma once
// The one catalogue of subtitle effects: 13 native effects and 90 adapted from Animate.css
// animation names, in catalogue order. It is built once, on first use, and never changes; every
// look-up hands out a deep copy the caller owns. The template checks that keep AI subtitle
// templates inside the catalogue live here too.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_effects {

// A template whose effects or style frame do not fit the catalogue. Raised while templates are
// built (which stops the server from starting) and when a template's contract is built.
class TemplateValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Builds the catalogue now, so that a server fails at start-up rather than on first use.
void load_subtitle_effect_library();

// All definitions in catalogue order: the native effects (the four that stand for Animate.css
// names carry source_family, source_aliases and import_mode), then the adapted effects.
Json subtitle_effect_library();

// Every definition keyed by its effect_id, in catalogue order.
Json subtitle_effect_by_id();
// The same map, the catalogue's own and not a copy: for readers that look up many definitions
// and keep none of them.
const Json& subtitle_effect_by_id_shared();

// The catalogue's own definition (not a copy), or nullptr when the id is not in the catalogue.
const Json* find_subtitle_effect(std::string_view effect_id);

// One definition, or null when the id is not in the catalogue.
Json subtitle_effect_definition(std::string_view effect_id);

// The definition's render_profile (reveal and span_mode); an empty map for an unknown id.
Json subtitle_effect_render_profile(std::string_view effect_id);

// The director's view of the allowed effects, in the given order (unknown ids are skipped, a
// repeated id gives two entries): effect_id, name, category, and placement, best_for and
// avoid_for where the template's rule for the effect says more, and the definition's
// constraints with max_chars, max_terms, max_term_chars, requires_exact_text and can_stack taken
// from the rule when it names them. A non-map `effect_rules` counts as no rules.
Json subtitle_effect_prompt_catalog(const std::vector<std::string>& effect_ids, const Json& effect_rules = Json());

// The body of GET /api/subtitle/effects: {"effects": every definition}.
Json list_subtitle_effects_payload();

// {"effects": the allowed ids, "effect_rules": a copy of the rules}. Raises
// TemplateValidationError when an allowed id or a rule key is not in the catalogue, or a rule
// is keyed by an effect that is not allowed. `effect_rules` must be a map.
Json validated_template_effect_contract(std::string_view template_id, const std::vector<std::string>& allowed_effects,
                                        const Json& effect_rules);

// The same checks without the copy, for a caller that keeps its own allowed ids and rules.
void check_template_effect_contract(std::string_view template_id, const std::vector<std::string>& allowed_effects,
                                    const Json& effect_rules);

// A copy of the style frame, unchanged. Raises TemplateValidationError naming every missing
// field: tone, layout and rhythm must have a non-blank text form, best_for and avoid_for must
// be lists with at least one non-blank item.
Json validated_template_style_frame(std::string_view template_id, const Json& style_frame);

// For a list, each item's text form trimmed, the empty ones dropped; for anything else, nothing.
// The same check without the copy.
void check_template_style_frame(std::string_view template_id, const Json& style_frame);

std::vector<std::string> non_empty_string_list(const Json& value);

// Adapting one Animate.css animation name.
std::string snake_case(std::string_view value);
std::string animate_css_display_name(std::string_view value);

}  // namespace tavirel_api::subtitle_effects
