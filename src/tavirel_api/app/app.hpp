#pragma once
// The one application object: its state (the services) and its route table.
#include <memory>

#include "tavirel_api/http/cors.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api {

class App {
 public:
  App();
  http::Router router;
  http::CorsRule cors;
};

std::unique_ptr<App> create_app();

}  // namespace tavirel_api
