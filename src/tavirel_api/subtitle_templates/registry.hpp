#pragma once
// The registry of every canvas subtitle template under its identifier.
#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_templates {

// "canvas_plain", the fourteen framework templates, then the legacy stack templates. Built once
// (the first call builds and validates every template, and throws when one fails) and the only
// owner of the templates; read-only, so never hand its values out without copying them.
const Json& canvas_subtitle_templates();

}  // namespace tavirel_api::subtitle_templates
