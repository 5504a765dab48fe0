#pragma once
// Workflow runs as records: creation with a frozen copy of the project's workspace, listing,
// reading, the user's cancel and the start-up sweep of runs an earlier process left unfinished.
// Every write goes to the store first (the authority) and is then indexed in the run's project.
//
// Status changes are compare-and-set writes in the store: a cancel, the scheduler and the stage
// runner write the same run from different threads without a common lock, and none of them may
// overwrite a status another has just written.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/slot.hpp"
#include "tavirel_api/models/workflows.hpp"

namespace tavirel_api {

class Store;
class ProjectService;

inline constexpr const char* WORKFLOW_QUEUED_CANCELLED_MESSAGE = "用户已取消排队工作流";
inline constexpr const char* WORKFLOW_CANCEL_REQUESTED_MESSAGE = "用户请求取消，当前阶段结束后停止";
inline constexpr const char* WORKFLOW_CANCELLED_MESSAGE = "用户已取消工作流";
inline constexpr const char* WORKFLOWS_INTERRUPTED_MESSAGE = "API 重启导致工作流中断，请重新提交";

// No run has this id; carries the id.
class WorkflowRunNotFoundError : public std::out_of_range {
 public:
  explicit WorkflowRunNotFoundError(const std::string& workflow_id) : std::out_of_range(workflow_id) {}
};

// A cancel of a run that is neither queued nor running.
class WorkflowRunNotCancellableError : public std::invalid_argument {
 public:
  WorkflowRunNotCancellableError() : std::invalid_argument("Only queued or running workflow runs can be cancelled") {}
};

// The stage runner stops because its run is being cancelled; carries the run's cancel text.
class WorkflowRunCancelledError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The current UTC time; tests put a fixed clock here.
using WorkflowClock = std::function<DateTime()>;

class WorkflowRunService {
 public:
  WorkflowRunService(std::shared_ptr<Store> store, std::shared_ptr<ProjectService> projects,
                     WorkflowClock clock = {});

  // The store, read and written by the scheduler and the stage runner too.
  const std::shared_ptr<Store>& store() const { return store_; }
  // The project service that indexes every write; re-pointed after a settings change.
  std::shared_ptr<ProjectService> projects() const { return projects_.get(); }
  void set_projects(std::shared_ptr<ProjectService> projects) { projects_.set(std::move(projects)); }
  DateTime now() const { return clock_(); }
  // Indexes a run as just stored in its project; every writer of runs calls it after each store
  // write. The observer (tests) sees each indexed run in order.
  void index(const WorkflowRunRecord& run) const;
  void set_index_observer(std::function<void(const WorkflowRunRecord&)> observer) {
    index_observer_ = std::move(observer);
  }

  // ProjectNotFoundError (nothing written) for a project that does not exist.
  WorkflowRunRecord create_run(const CreateWorkflowRunRequest& request);
  // Every run, newest created first.
  std::vector<WorkflowRunRecord> list_runs() const;
  WorkflowRunRecord get_run(const std::string& workflow_id) const;
  // The same run without its workspace snapshot (an empty object): for the status checks of the
  // scheduler and the stage runner, which would otherwise parse the snapshot at each one.
  WorkflowRunRecord get_run_summary(const std::string& workflow_id) const;
  // Fails every "running" then every "cancelling" run with `reason`; the runs failed, as stored.
  // A run whose project can't index it is still failed in the store; that is logged and the
  // sweep goes on.
  std::vector<WorkflowRunRecord> mark_interrupted_runs_failed(const std::string& reason);
  // queued -> "cancelled", running -> "cancelling"; any other status WorkflowRunNotCancellableError.
  WorkflowRunRecord cancel_run(const std::string& workflow_id);

  static std::string new_workflow_id();

 private:
  std::shared_ptr<Store> store_;
  Slot<ProjectService> projects_;
  WorkflowClock clock_;
  std::function<void(const WorkflowRunRecord&)> index_observer_;  // set before any run starts
};

}  // namespace tavirel_api
