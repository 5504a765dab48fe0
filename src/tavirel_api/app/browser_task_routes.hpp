#pragma once
// HTTP handlers of the browser task queue (/api/browser-tasks) and of the browser worker
// heartbeats (/api/browser-workers), through which the desktop browser worker takes its work.
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api::routes {

http::Response create_browser_task(App& app, http::Request& rq);      // POST /api/browser-tasks (201)
http::Response list_browser_tasks(App& app, http::Request& rq);       // GET /api/browser-tasks
http::Response claim_next_browser_task(App& app, http::Request& rq);  // POST /api/browser-tasks/claim-next
http::Response get_browser_task(App& app, http::Request& rq);         // GET /api/browser-tasks/{task_id}
http::Response get_browser_task_logs(App& app, http::Request& rq);    // GET /api/browser-tasks/{task_id}/logs
http::Response claim_browser_task(App& app, http::Request& rq);       // POST /api/browser-tasks/{task_id}/claim
http::Response update_browser_task(App& app, http::Request& rq);      // POST /api/browser-tasks/{task_id}/update
http::Response cancel_browser_task(App& app, http::Request& rq);      // POST /api/browser-tasks/{task_id}/cancel
http::Response browser_worker_heartbeat(App& app, http::Request& rq); // POST /api/browser-workers/heartbeat
http::Response browser_worker_health(App& app, http::Request& rq);    // GET /api/browser-workers/health

}  // namespace tavirel_api::routes
