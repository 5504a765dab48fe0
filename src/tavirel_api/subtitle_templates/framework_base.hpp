#pragma once
// The base framework template "ai_framework_social_caption", from which every AI template is derived.
#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_templates {

// Built anew on each call (the template registry builds it once and owns it).
Json ai_framework_social_caption();

}  // namespace tavirel_api::subtitle_templates
