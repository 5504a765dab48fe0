#pragma once
// HTTP handlers of platform accounts under /api/platform-accounts.
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api::routes {

http::Response list_platform_accounts(App& app, http::Request& rq);                 // GET /api/platform-accounts
http::Response create_platform_account_login_session(App& app, http::Request& rq);  // POST .../login-sessions (201)
http::Response open_platform_account(App& app, http::Request& rq);                  // POST .../{account_id}/open (201)
http::Response delete_platform_account(App& app, http::Request& rq);                // DELETE .../{account_id} (204)

}  // namespace tavirel_api::routes
