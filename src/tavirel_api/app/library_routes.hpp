#pragma once
// HTTP handlers of the voice and avatar libraries, under /api/libraries/{library_type}.
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api::routes {

http::Response list_library_categories(App& app, http::Request& rq);  // GET    .../categories
http::Response create_library_category(App& app, http::Request& rq);  // POST   .../categories (201)
http::Response rename_library_category(App& app, http::Request& rq);  // PATCH  .../categories/{category_name}
http::Response delete_library_category(App& app, http::Request& rq);  // DELETE .../categories/{category_name}
http::Response list_library_items(App& app, http::Request& rq);       // GET    .../items
http::Response create_library_item(App& app, http::Request& rq);      // POST   .../items (201)
http::Response update_library_item(App& app, http::Request& rq);      // PATCH  .../items/{item_id}
http::Response delete_library_item(App& app, http::Request& rq);      // DELETE .../items/{item_id}

}  // namespace tavirel_api::routes
