#include "tavirel_api/app/app.hpp"

#include "tavirel_api/version.hpp"

namespace tavirel_api {

App::App() : cors(http::DESKTOP_ORIGIN_PATTERN) {}

namespace {
void register_routes(App& app) {
  app.router.get("/api/health", [](http::Request&) {
    return http::json_response(Json{{"status", "ok"}, {"product", "Tavirel"}, {"api_version", VERSION}});
  });
}
}  // namespace

std::unique_ptr<App> create_app() {
  auto app = std::make_unique<App>();
  register_routes(*app);
  return app;
}

}  // namespace tavirel_api
