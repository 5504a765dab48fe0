/*
 * Builds the workflow runtime and serves the workflow-run endpoints. configure_workflow_runtime
 * shuts down the current scheduler, then builds a governor sized from the settings, a runner over
 * the job service and Duix provisioner, and a scheduler that hands each run to that runner.
 * create_workflow_run starts and wakes whichever scheduler is in the state. The handlers reach the
 * run service through workflow_service, which throws when its slot is empty.
 */
#include "tavirel_api/app/workflow_routes.hpp"

#include <stdexcept>

#include "tavirel_api/app/error_answers.hpp"
#include "tavirel_api/core/parallel.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/models/workflows.hpp"
#include "tavirel_api/projects/errors.hpp"
#include "tavirel_api/store/store.hpp"
#include "tavirel_api/workflows/workflow_executor.hpp"
#include "tavirel_api/workflows/workflow_resources.hpp"
#include "tavirel_api/workflows/workflow_scheduler.hpp"
#include "tavirel_api/workflows/workflows.hpp"

namespace tavirel_api {

namespace {

std::shared_ptr<WorkflowRunService> workflow_service(App& app) {
  auto workflows = app.state.workflows.get();
  if (!workflows) throw std::runtime_error("the workflow run service is not available");
  return workflows;
}

std::string workflow_id_of(http::Request& rq) { return rq.path_param("workflow_id").value_or(""); }

constexpr ErrorAnswer RUN_NOT_FOUND = answer<WorkflowRunNotFoundError>(404, "Workflow run not found");

// A project id of white space only names no project: answered like any unknown project.
bool only_blank_project_id(const rec::Failures& failures) {
  // Matches only when exactly one failure is present and it is a value_error at body.project_id.
  // Any other failure, alone or alongside it, is left to chk.done().
  return failures.size() == 1 && failures.front().type == "value_error" &&
         failures.front().loc == Json::array({"body", "project_id"});
}

}  // namespace

void configure_workflow_runtime(App& app) {
  auto& state = app.state;
  // The old scheduler is shut down before anything new is built, so it starts no further runs once
  // its replacement exists.
  if (auto previous = state.workflow_scheduler.get()) previous->shutdown();
  const auto settings = state.settings.get();
  auto workflows = state.workflows.get();
  auto governor = std::make_shared<WorkflowResourceGovernor>(
      WorkflowResourceGovernor::Sizes{.gpu_heavy_concurrency = settings->gpu_heavy_concurrency,
                                      .ffmpeg_concurrency = settings->ffmpeg_concurrency,
                                      .browser_concurrency = settings->browser_concurrency});
  // The runner takes the current job service and Duix provisioner snapshots, so later swaps of
  // those slots do not reach it.
  auto runner = std::make_shared<WorkflowAutoRunner>(workflows, workflow_jobs_of(state.jobs.get()), governor,
                                                     workflow_prewarmer_of(state.duix_runtime_provisioner.get()));
  // Each run holds the runner (and its governor) it started with.
  auto scheduler = std::make_shared<WorkflowScheduler>(
      state.store.get(), workflows, [runner](const WorkflowRunRecord& run) { (*runner)(run); },
      settings->max_parallel_workflows);
  // The scheduler is stored last, after the governor and runner it was built over.
  state.workflow_resource_governor.set(std::move(governor));
  state.workflow_runner.set(std::move(runner));
  state.workflow_scheduler.set(std::move(scheduler));
}

bool stop_workflow_scheduler(App& app, std::chrono::steady_clock::time_point deadline) {
  auto scheduler = app.state.workflow_scheduler.get();
  // With no scheduler there is nothing to wait for, which counts as success.
  if (!scheduler) return true;
  scheduler->shutdown();
  return scheduler->wait_for_runs(deadline);
}

namespace routes {

http::Response create_workflow_run(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto body = chk.body<CreateWorkflowRunRequest>();
  // Checked before chk.done(), so this single failure is answered as 404 before the usual
  // validation handling.
  if (only_blank_project_id(chk.failures())) throw http::HttpError(404, "Project not found");
  chk.done();
  auto workflows = workflow_service(app);
  const WorkflowRunRecord run = answering({answer<ProjectNotFoundError>(404, "Project not found")},
                                          [&] { return workflows->create_run(body); });
  // The run is created and answered 201 even when no scheduler is set. start() and wake() are
  // called only for runs meant to begin now.
  if (body.start_immediately) {
    if (auto scheduler = app.state.workflow_scheduler.get()) {
      scheduler->start();
      scheduler->wake();
    }
  }
  return http::record_response(run, 201);
}

http::Response list_workflow_runs(App& app, http::Request&) {
  std::vector<WorkflowRunRecord> runs = workflow_service(app)->list_runs();
  // The compact form of the list, its items written side by side and joined in order.
  std::vector<std::string> items(runs.size());
  // Each chunk covers its own index range and writes only its own entries of items and runs, so
  // the chunks share no slot.
  for_each_chunk(runs.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      items[i] = dump_compact(rec::to_json(runs[i]));
      runs[i] = WorkflowRunRecord{};  // its snapshot is in the item now
    }
  });
  // The reserve is at least the final length. Example: three items of 10 bytes reserve 35 for a
  // 34-byte body, since two brackets and two commas surround 30 bytes.
  std::size_t size = 2 + items.size();
  for (const auto& item : items) size += item.size();
  http::Response r;
  r.body.reserve(size);
  r.body += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) r.body += ',';
    r.body += items[i];
  }
  r.body += ']';
  return r;
}

http::Response get_workflow_run(App& app, http::Request& rq) {
  // The id is read inside the lambda; a missing workflow_id becomes an empty id passed to the
  // service.
  return answering({RUN_NOT_FOUND},
                   [&] { return http::record_response(workflow_service(app)->get_run(workflow_id_of(rq))); });
}

http::Response cancel_workflow_run(App& app, http::Request& rq) {
  // An unknown run is answered 404, and a run that cannot be cancelled 409.
  return answering({RUN_NOT_FOUND, answer<WorkflowRunNotCancellableError>(409)},
                   [&] { return http::record_response(workflow_service(app)->cancel_run(workflow_id_of(rq))); });
}

}  // namespace routes

}  // namespace tavirel_api
