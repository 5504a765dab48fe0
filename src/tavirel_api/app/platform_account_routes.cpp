/*
 * Handlers for platform accounts, each calling the PlatformAccountService held in the app state.
 * The list is served as the JSON text the service produces, with its content type set directly.
 * Creating a login session or an open task answers 201 with the record. Deleting an account
 * answers 204 with an empty body. Opening or deleting an unknown account answers 404.
 */
#include "tavirel_api/app/platform_account_routes.hpp"

#include "tavirel_api/app/error_answers.hpp"
#include "tavirel_api/browser/platform_accounts.hpp"
#include "tavirel_api/http/checks.hpp"

namespace tavirel_api::routes {

namespace {

std::shared_ptr<PlatformAccountService> account_service(App& app) {
  auto service = app.state.platform_accounts.get();
  // A missing service throws runtime_error, which nothing here maps to a status.
  if (!service) throw std::runtime_error("the platform account service is not available");
  return service;
}

constexpr ErrorAnswer ACCOUNT_NOT_FOUND = answer<PlatformAccountNotFoundError>(404, "Platform account not found");

}  // namespace

http::Response list_platform_accounts(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto platform = chk.query_enum<Platform>("platform");
  chk.done();
  // The service's JSON string becomes the body as it is, without being parsed or serialized again
  // here.
  return http::text_response(account_service(app)->list_accounts_json(platform), 200, "application/json");
}

http::Response create_platform_account_login_session(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto body = chk.body<CreatePlatformAccountLoginSessionRequest>();
  chk.done();
  return http::record_response(account_service(app)->create_login_session(body), 201);
}

http::Response open_platform_account(App& app, http::Request& rq) {
  // A missing account_id becomes an empty id, which is passed on to the service.
  const std::string account_id = rq.path_param("account_id").value_or("");
  return answering({ACCOUNT_NOT_FOUND},
                   [&] { return http::record_response(account_service(app)->create_open_task(account_id), 201); });
}

http::Response delete_platform_account(App& app, http::Request& rq) {
  const std::string account_id = rq.path_param("account_id").value_or("");
  return answering({ACCOUNT_NOT_FOUND}, [&] {
    // The 204 answer is only built if delete_account returns without throwing.
    account_service(app)->delete_account(account_id);
    return http::empty_response(204);
  });
}

}  // namespace tavirel_api::routes
