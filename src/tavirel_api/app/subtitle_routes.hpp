#pragma once
// Read-only handlers that list the subtitle templates and effects for the user interface.
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api::routes {

http::Response list_subtitle_templates(App& app, http::Request& rq);  // GET /api/subtitle/templates
http::Response list_subtitle_effects(App& app, http::Request& rq);    // GET /api/subtitle/effects

}  // namespace tavirel_api::routes
