/*
 * Turns publish HTTP requests into calls on the PublishService held in the application state. Each
 * handler reads its query, body or plan id, fetches the service snapshot through publish_service,
 * and wraps the service's result in a response. The error tables below pair service error types
 * with status codes for answering, so each lookup failure has one shared answer. The two Douyin
 * task handlers share a single table.
 */
#include "tavirel_api/app/publish_routes.hpp"

#include "tavirel_api/app/error_answers.hpp"
#include "tavirel_api/browser/publish.hpp"
#include "tavirel_api/http/checks.hpp"

namespace tavirel_api::routes {

namespace {

// Throws when the slot is empty, so the handlers can dereference the result directly. In the query
// and body handlers this call comes after chk.done(), so input failures are reported first.
std::shared_ptr<PublishService> publish_service(App& app) {
  auto service = app.state.publish.get();
  if (!service) throw std::runtime_error("the publish service is not available");
  return service;
}

// A missing plan_id path parameter becomes an empty id, which is passed on to the service rather
// than rejected here.
std::string plan_id_of(http::Request& rq) { return rq.path_param("plan_id").value_or(""); }

constexpr ErrorAnswer SOURCE_VIDEO_NOT_FOUND = answer<PublishSourceVideoNotFoundError>(404, "Publish source video not found");
constexpr ErrorAnswer PLAN_NOT_FOUND = answer<PublishPlanNotFoundError>(404, "Publish plan not found");

// The two Douyin task routes answer the same errors.
constexpr ErrorAnswer DOUYIN_TASK_ANSWERS[] = {
    PLAN_NOT_FOUND,
    SOURCE_VIDEO_NOT_FOUND,
    answer<PublishPlatformAccountMissingError>(422),
};

}  // namespace

http::Response list_publish_videos(App& app, http::Request& rq) {
  http::Checks chk(rq);
  PublishVideoQuery query;
  // The limit is read within 1 to 50 and defaults to 20. The offset below has a floor of 0 and no
  // upper bound. chk.done() runs only after all three reads.
  query.limit = chk.query_int("limit", 20, 1, 50).value_or(20);
  query.offset = chk.query_int("offset", 0, 0).value_or(0);
  query.query = chk.query_text("query");
  chk.done();
  return http::record_response(publish_service(app)->list_videos(query));
}

http::Response list_publish_plans(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto status = chk.query_enum<PublishPlanStatus>("status");
  chk.done();
  // The service already returns JSON text, so it is sent as is with an explicit content type
  // rather than serialized again.
  return http::text_response(publish_service(app)->list_plans_json(status), 200, "application/json");
}

http::Response create_publish_plan(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto body = chk.body<CreatePublishPlanRequest>();
  chk.done();
  // A new plan answers 201. An unknown source video or account is answered 404, and a schedule
  // that fails validation is answered 422.
  return answering({SOURCE_VIDEO_NOT_FOUND, answer<PublishAccountNotFoundError>(404, "Publish account not found"),
                    answer<PublishScheduleValidationError>(422)},
                   [&] { return http::record_response(publish_service(app)->create_plan(body), 201); });
}

http::Response delete_publish_plan(App& app, http::Request& rq) {
  const std::string plan_id = plan_id_of(rq);
  return answering({PLAN_NOT_FOUND}, [&] {
    Json body = Json::object();
    // The deletion result is iterated as key/value pairs and copied into a JSON object. If a key
    // repeats, the later value overwrites the earlier one.
    for (const auto& [key, value] : publish_service(app)->delete_plan(plan_id)) body[key] = value;
    return http::json_response(body);
  });
}

http::Response create_douyin_publish_upload_task(App& app, http::Request& rq) {
  const std::string plan_id = plan_id_of(rq);
  return answering(DOUYIN_TASK_ANSWERS, [&] {
    return http::record_response(publish_service(app)->create_douyin_upload_task(plan_id), 201);
  });
}

http::Response create_douyin_publish_task(App& app, http::Request& rq) {
  const std::string plan_id = plan_id_of(rq);
  return answering(DOUYIN_TASK_ANSWERS, [&] {
    return http::record_response(publish_service(app)->create_douyin_publish_task(plan_id), 201);
  });
}

}  // namespace tavirel_api::routes
