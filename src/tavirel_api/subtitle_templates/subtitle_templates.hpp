#pragma once
// The canvas subtitle templates: look-up by identifier, the identifiers offered to the user
// interface, the normalised template contract and the payload of the template list route.
//
// Templates are plain nested JSON objects built once (on first use or at start-up through
// load_subtitle_templates) and never changed afterwards; every function here hands out a fresh
// deep copy that the caller owns.
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_plan.hpp"

namespace tavirel_api::subtitle_templates {

// Builds the effect catalogue and every template, checking each framework template against the
// catalogue. A framework template that fails throws the validator's error (std::invalid_argument);
// the server must not start then. Contracts are computed on first use. Cheap after the first
// successful call.
void load_subtitle_templates();

// The template registered under `template_id` (exact, case-sensitive match), or the
// "canvas_plain" template when none is (compare the result's template_id to tell the two apart).
Json canvas_subtitle_template(std::string_view template_id);
// The same template, the registry's own and not a copy: for a reader that keeps none of it. The
// registry never changes once built, so the reference stays valid.
const Json& canvas_subtitle_template_shared(std::string_view template_id);

// The identifiers offered to the user interface, in their display order; a new list per call.
std::vector<std::string> public_canvas_subtitle_template_ids();

// Every registered identifier, in registry order.
std::vector<std::string> canvas_subtitle_template_ids();

// The effect library's list of all effect definitions, unchanged.
Json subtitle_effect_library();

// The normalised contract of the template that canvas_subtitle_template(template_id) gives; a
// fresh copy of the contract computed once per template.
// Throws what the framework validators throw, or std::invalid_argument when a slot position or a
// stack size of the template cannot be converted to a number.
Json canvas_subtitle_template_contract(std::string_view template_id);

// canvas_subtitle_template_contract as the effect director's look-up.
subtitle_effects::TemplateContractLookup canvas_template_contracts();

// The contract of a given template map (a copy is read; `template_id` stands in when the
// template's own id is empty). canvas_subtitle_template_contract is this over the look-up.
Json template_contract(const Json& template_, std::string_view template_id);

// The framework blocks of a contract, from the validated style frame and allowed effect ids.
Json framework_profile_contract(const Json& style_frame, const std::vector<std::string>& allowed_effects);
// The director policy of a template (only its "director_policy" is read), with every number in
// its bounds and the strong effects restricted to the allowed ones.
Json director_policy_contract(const Json& template_, const std::vector<std::string>& allowed_effects);
// Strong by rule: one of the five strong ids, or a "structure" effect, or a "detached_keyword" one.
bool is_strong_template_effect(std::string_view effect_id, const Json& effect);

// The body of GET /api/subtitle/templates: {"templates": [{template_id, name, renderer, contract}]}
// for each public identifier.
Json list_subtitle_templates_payload();

}  // namespace tavirel_api::subtitle_templates
