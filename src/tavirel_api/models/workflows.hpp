#pragma once
// Workflow runs: the request that creates one and the run as stored and answered.
#include <cstdint>
#include <optional>
#include <string>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

struct CreateWorkflowRunRequest {
  std::string project_id;
  std::optional<std::string> display_name;  // null: the system names the run
  WorkflowRunMode mode = WorkflowRunMode::auto_;
  std::optional<Json> workspace_snapshot;   // null: the project's current workspace
  bool start_immediately = false;
  static const rec::Schema<CreateWorkflowRunRequest>& schema();
};

struct WorkflowRunRecord {
  std::string workflow_id;
  std::string project_id;
  std::string display_name;
  WorkflowRunMode mode = WorkflowRunMode::auto_;
  WorkflowRunStatus status = WorkflowRunStatus::queued;
  std::optional<WorkflowStage> current_stage;
  int progress = 0;
  Json workspace_snapshot = Json::object();
  rec::Map<std::string, std::string> stage_job_ids;  // stage name -> job id
  std::optional<std::string> error;
  DateTime created_at;
  DateTime updated_at;
  std::optional<DateTime> started_at;
  std::optional<DateTime> finished_at;
  static const rec::Schema<WorkflowRunRecord>& schema();
};

// The name of a run the user did not name: "<project name> · 自动生成 · MM-DD HH:MM", the time
// being the UTC reading of `created_at`.
std::string auto_workflow_display_name(const std::string& project_name, const DateTime& created_at);

}  // namespace tavirel_api
