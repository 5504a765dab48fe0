/*
 * Keeps workflow runs as records in the store, writing each change there first and then passing
 * the stored run to index(), which hands it to the current project service and then to the
 * optional observer. create_run freezes a copy of the project's workspace into a new queued
 * record. The start-up sweep and the cancel both change status by compare-and-set swaps keyed on
 * the status just read, so a run another writer moved in between is skipped by the sweep and
 * decided again by the cancel.
 */
#include "tavirel_api/workflows/workflows.hpp"

#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

namespace {

// A status change that races another writer is decided again from what the store then holds;
// a few rounds settle it, since every status it can meet moves forward.
constexpr int CANCEL_ATTEMPTS = 8;

}  // namespace

// An empty clock falls back to DateTime::now_utc, so clock_ can always be called.
WorkflowRunService::WorkflowRunService(std::shared_ptr<Store> store, std::shared_ptr<ProjectService> projects,
                                       WorkflowClock clock)
    : store_(std::move(store)), clock_(clock ? std::move(clock) : WorkflowClock(DateTime::now_utc)) {
  projects_.set(std::move(projects));
}

std::string WorkflowRunService::new_workflow_id() { return timestamped_id(); }

WorkflowRunRecord WorkflowRunService::create_run(const CreateWorkflowRunRequest& request) {
  // One copy of the project service serves both the lookup and the workspace read, so a
  // set_projects call in between cannot split them across two services.
  auto projects = this->projects();
  // The project is looked up before anything is written, so a missing project throws with the
  // store untouched.
  const ProjectRecord project = projects->get_project(request.project_id);
  // A snapshot given in the request is stored as it is; only without one is the project's current
  // workspace copied.
  Json snapshot = request.workspace_snapshot ? *request.workspace_snapshot
                                             : projects->get_workspace(project.project_id).workspace;
  const DateTime now = clock_();
  WorkflowRunRecord run;
  run.workflow_id = new_workflow_id();
  run.project_id = project.project_id;
  // An empty display name counts as absent and gets the generated name built from the project name
  // and the creation time.
  run.display_name = request.display_name && !request.display_name->empty()
                         ? *request.display_name
                         : auto_workflow_display_name(project.name, now);
  run.mode = request.mode;
  run.status = WorkflowRunStatus::queued;
  run.workspace_snapshot = std::move(snapshot);
  // One clock reading serves both timestamps, so a new run has created_at equal to updated_at.
  run.created_at = run.updated_at = now;
  store_->upsert_workflow_run(run);
  index(run);
  return run;
}

void WorkflowRunService::index(const WorkflowRunRecord& run) const {
  projects()->record_workflow_run(run);
  if (index_observer_) index_observer_(run);
}

std::vector<WorkflowRunRecord> WorkflowRunService::list_runs() const { return store_->list_workflow_runs(); }

WorkflowRunRecord WorkflowRunService::get_run(const std::string& workflow_id) const {
  auto run = store_->get_workflow_run(workflow_id);
  if (!run) throw WorkflowRunNotFoundError(workflow_id);
  return std::move(*run);
}

WorkflowRunRecord WorkflowRunService::get_run_summary(const std::string& workflow_id) const {
  auto run = store_->get_workflow_run(workflow_id, Store::RunReadBack::without_snapshot);
  if (!run) throw WorkflowRunNotFoundError(workflow_id);
  return std::move(*run);
}

std::vector<WorkflowRunRecord> WorkflowRunService::mark_interrupted_runs_failed(const std::string& reason) {
  std::vector<WorkflowRunRecord> failed;
  // Running runs are swept before cancelling ones, each with a listing that leaves out the
  // snapshot.
  for (const WorkflowRunStatus status : {WorkflowRunStatus::running, WorkflowRunStatus::cancelling}) {
    for (const WorkflowRunRecord& run : store_->list_workflow_runs(status, Store::RunReadBack::without_snapshot)) {
      WorkflowRunUpdate update;
      update.status = WorkflowRunStatus::failed;
      // Stage, progress and job ids are copied from the listing, so the swap changes only status,
      // error and finish time.
      update.current_stage = run.current_stage;
      update.progress = run.progress;
      update.stage_job_ids = run.stage_job_ids;
      update.error = reason;
      update.finished_at = clock_();
      auto swap = store_->swap_workflow_run(run.workflow_id, {status}, update);
      // The swap only applies while the run still has the status it was listed under.
      if (!swap.applied) continue;  // gone, or moved on since the listing
      try {
        // An index failure is only logged; the run is still counted among the failed runs
        // returned.
        index(*swap.run);
      } catch (const std::exception& e) {
        // The store holds the failure; a project folder that is gone must not stop the server.
        log_warning("workflow " + run.workflow_id + " failed as interrupted but not indexed in project " +
                    run.project_id + ": " + e.what());
      }
      failed.push_back(std::move(*swap.run));
    }
  }
  return failed;
}

WorkflowRunRecord WorkflowRunService::cancel_run(const std::string& workflow_id) {
  // Each round reads afresh. Example: a running run that another cancel turns into cancelling
  // before this swap fails the swap; the next round reads cancelling and throws
  // WorkflowRunNotCancellableError.
  for (int attempt = 0; attempt < CANCEL_ATTEMPTS; ++attempt) {
    const WorkflowRunRecord run = get_run_summary(workflow_id);
    WorkflowRunUpdate update;
    update.current_stage = run.current_stage;
    if (run.status == WorkflowRunStatus::queued) {
      update.status = WorkflowRunStatus::cancelled;
      // A queued run never began, so it ends at once with progress 0 and a finish time.
      update.progress = 0;
      update.error = WORKFLOW_QUEUED_CANCELLED_MESSAGE;
      update.finished_at = clock_();
    } else if (run.status == WorkflowRunStatus::running) {
      // A running run only gets cancelling and its text; finished_at stays unset because the run
      // has not ended.
      update.status = WorkflowRunStatus::cancelling;
      update.error = WORKFLOW_CANCEL_REQUESTED_MESSAGE;
    } else {
      throw WorkflowRunNotCancellableError();
    }
    auto swap = store_->swap_workflow_run(workflow_id, {run.status}, update);
    // No run in the swap's answer means the record vanished between the read and the write.
    if (!swap.run) throw WorkflowRunNotFoundError(workflow_id);
    if (!swap.applied) continue;  // another writer moved it first: decide again
    index(*swap.run);
    return std::move(*swap.run);
  }
  // Reached only when every round lost its swap to another writer.
  throw WorkflowRunNotCancellableError();
}

}  // namespace tavirel_api
