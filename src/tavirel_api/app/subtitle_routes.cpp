#include "tavirel_api/app/subtitle_routes.hpp"

#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

namespace tavirel_api::routes {

namespace {

// Both lists come from tables built once and never changed, so each body is written once. A
// body whose building throws is not kept, and the next request tries again.
http::Response cached_json(const std::string& body) {
  http::Response response;
  response.body = body;
  return response;
}

}  // namespace

// A template that fails its checks while its contract is built is a server fault (500).
http::Response list_subtitle_templates(App&, http::Request&) {
  static const std::string body = http::json_response(subtitle_templates::list_subtitle_templates_payload()).body;
  return cached_json(body);
}

http::Response list_subtitle_effects(App&, http::Request&) {
  static const std::string body = http::json_response(subtitle_effects::list_subtitle_effects_payload()).body;
  return cached_json(body);
}

}  // namespace tavirel_api::routes
