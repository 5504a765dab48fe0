#pragma once
// HTTP handlers of workflow runs, and the building of the workflow runtime (resource governor,
// stage runner, scheduler) from the settings in force.
#include <chrono>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api {

// Shuts the current scheduler down (its executing runs go on) and puts a new governor, stage
// runner and scheduler, sized from the current settings, on the state. The new scheduler does
// not poll until a run is created to start at once.
void configure_workflow_runtime(App& app);

// Server stop: the scheduler stops polling and starting runs; waits until `deadline` for the runs
// still executing. True when none is left.
bool stop_workflow_scheduler(App& app, std::chrono::steady_clock::time_point deadline);

namespace routes {

http::Response create_workflow_run(App& app, http::Request& rq);  // POST /api/workflow-runs (201)
http::Response list_workflow_runs(App& app, http::Request& rq);   // GET /api/workflow-runs
http::Response get_workflow_run(App& app, http::Request& rq);     // GET /api/workflow-runs/{workflow_id}
http::Response cancel_workflow_run(App& app, http::Request& rq);  // POST /api/workflow-runs/{workflow_id}/cancel

}  // namespace routes

}  // namespace tavirel_api
