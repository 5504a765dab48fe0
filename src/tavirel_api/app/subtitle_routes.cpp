#include "tavirel_api/app/subtitle_routes.hpp"

#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

namespace tavirel_api::routes {

// A template that fails its checks while its contract is built is a server fault (500).
http::Response list_subtitle_templates(App&, http::Request&) {
  return http::json_response(subtitle_templates::list_subtitle_templates_payload());
}

http::Response list_subtitle_effects(App&, http::Request&) {
  return http::json_response(subtitle_effects::list_subtitle_effects_payload());
}

}  // namespace tavirel_api::routes
