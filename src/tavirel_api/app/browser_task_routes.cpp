/*
 * Handlers of the browser task queue and the worker registry. Each handler reads its path
 * parameter and body, takes the needed service from its slot in the application state, and returns
 * the service's record as JSON. Task lookups and state changes pass through answering_task, which
 * turns the service's not-found and conflict errors into 404 and 409. A stored update is then
 * passed to the platform account service and the publish service, in that order.
 */
#include "tavirel_api/app/browser_task_routes.hpp"

#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/browser/browser_workers.hpp"
#include "tavirel_api/browser/platform_accounts.hpp"
#include "tavirel_api/browser/publish.hpp"
#include "tavirel_api/http/checks.hpp"

namespace tavirel_api::routes {

namespace {

// This throws a runtime_error naming the service when the slot holds nothing.
template <class T>
std::shared_ptr<T> service(const Slot<T>& slot, const char* name) {
  auto value = slot.get();
  if (!value) throw std::runtime_error(std::string("the ") + name + " is not available");
  return value;
}

std::shared_ptr<BrowserTaskService> tasks(App& app) {
  return service(app.state.browser_tasks, "browser task service");
}

// A missing parameter becomes the empty string, which then goes to the service like any other id.
std::string task_id_of(http::Request& rq) { return rq.path_param("task_id").value_or(""); }

// The answers of the handlers that name a task: unknown 404, refused 409 with the refusal.
template <class Fn>
auto answering_task(Fn&& fn) -> decltype(fn()) {
  // Only the two task errors are translated here; any other exception passes through unchanged.
  try {
    return fn();
  } catch (const BrowserTaskNotFoundError&) {
    throw http::HttpError(404, "Browser task not found");
  } catch (const BrowserTaskConflictError& e) {
    throw http::HttpError(409, e.what());
  }
}

}  // namespace

http::Response create_browser_task(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto request = chk.body<CreateBrowserTaskRequest>();
  chk.done();
  return http::record_response(tasks(app)->create_task(request), 201);
}

http::Response list_browser_tasks(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto task_status = chk.query_enum<BrowserTaskStatus>("status");
  // The limit is optional with no default, and it must lie between 1 and 100.
  const auto limit = chk.query_int("limit", std::nullopt, 1, 100);
  chk.done();
  return http::list_response(tasks(app)->list_tasks(task_status, limit));
}

http::Response claim_next_browser_task(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto request = chk.body<ClaimBrowserTaskRequest>();
  chk.done();
  const auto task = tasks(app)->claim_next_task(request);
  // When no task can be claimed, the answer is a JSON null rather than an error.
  if (!task) return http::json_response(Json(nullptr));
  return http::record_response(*task);
}

http::Response get_browser_task(App& app, http::Request& rq) {
  const std::string task_id = task_id_of(rq);
  return answering_task([&] { return http::record_response(tasks(app)->get_task(task_id)); });
}

http::Response get_browser_task_logs(App& app, http::Request& rq) {
  const std::string task_id = task_id_of(rq);
  return answering_task([&] { return http::record_response(tasks(app)->get_logs(task_id)); });
}

http::Response claim_browser_task(App& app, http::Request& rq) {
  // The id is read outside answering_task, and the body is checked before it runs, so body
  // failures are never answered as 404 or 409.
  const std::string task_id = task_id_of(rq);
  http::Checks chk(rq);
  const auto request = chk.body<ClaimBrowserTaskRequest>();
  chk.done();
  return answering_task([&] { return http::record_response(tasks(app)->claim_task(task_id, request)); });
}

// Every stored update goes to the account sync and then to the publish sync, each deciding from
// the task whether to act. A sync that fails answers 500 with the update already stored; its
// message stays out of the server log, since it may quote the task's result or metadata.
http::Response update_browser_task(App& app, http::Request& rq) {
  const std::string task_id = task_id_of(rq);
  http::Checks chk(rq);
  const auto request = chk.body<BrowserTaskUpdateRequest>();
  chk.done();
  const BrowserTaskRecord task = answering_task([&] { return tasks(app)->update_task(task_id, request); });
  // step names the sync running at the time of a failure, so the message tells which one failed. A
  // failure to look up the publish service also counts as the publish step. If the account sync
  // fails, the publish sync never runs.
  const char* step = "platform account";
  try {
    service(app.state.platform_accounts, "platform account service")->sync_from_browser_task(task);
    step = "publish";
    service(app.state.publish, "publish service")->sync_from_browser_task(task);
  } catch (const std::exception&) {
    // The rethrown error carries only the step and the task id; the original message is dropped.
    throw std::runtime_error(std::string("the ") + step + " sync of browser task " + task_id + " failed");
  }
  return http::record_response(task);
}

http::Response cancel_browser_task(App& app, http::Request& rq) {
  const std::string task_id = task_id_of(rq);
  return answering_task([&] { return http::record_response(tasks(app)->cancel_task(task_id)); });
}

http::Response browser_worker_heartbeat(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto request = chk.body<BrowserWorkerHeartbeatRequest>();
  chk.done();
  auto registry = service(app.state.browser_workers, "browser worker registry");
  return http::record_response(registry->heartbeat(request.worker_id, request.provider, request.platform));
}

http::Response browser_worker_health(App& app, http::Request&) {
  return http::record_response(service(app.state.browser_workers, "browser worker registry")->health());
}

}  // namespace tavirel_api::routes
