// Rows of the workflow_runs table.
#include <algorithm>

#include "tavirel_api/store/columns.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {
namespace col = store_columns;

namespace {

const char* const kUpsertRun = R"(INSERT INTO workflow_runs (
  workflow_id, project_id, display_name, mode, status, current_stage, progress,
  workspace_snapshot_json, stage_job_ids_json, error, created_at, updated_at, started_at, finished_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(workflow_id) DO UPDATE SET
  project_id = excluded.project_id,
  display_name = excluded.display_name,
  mode = excluded.mode,
  status = excluded.status,
  current_stage = excluded.current_stage,
  progress = excluded.progress,
  workspace_snapshot_json = excluded.workspace_snapshot_json,
  stage_job_ids_json = excluded.stage_job_ids_json,
  error = excluded.error,
  updated_at = excluded.updated_at,
  started_at = excluded.started_at,
  finished_at = excluded.finished_at)";

const char* const kSelectRun = "SELECT * FROM workflow_runs WHERE workflow_id = ?";

void write_run(sql::Connection& tx, const WorkflowRunRecord& run, const std::string& snapshot_json,
               const std::string& stage_job_ids_json) {
  tx.execute(kUpsertRun, {run.workflow_id, run.project_id, run.display_name, col::enum_param(run.mode),
                          col::enum_param(run.status), col::enum_param(run.current_stage), run.progress,
                          snapshot_json, stage_job_ids_json, run.error, col::time_param(run.created_at),
                          col::time_param(run.updated_at), col::time_param(run.started_at),
                          col::time_param(run.finished_at)});
}

}  // namespace

void Store::upsert_workflow_run(const WorkflowRunRecord& run) const {
  const std::string snapshot_json = dump_one_line(run.workspace_snapshot);
  const std::string stage_job_ids_json = dump_one_line(rec::write_value(run.stage_job_ids, {}));
  auto c = connect();
  sql::write_transaction(*c, [&](sql::Connection& tx) { write_run(tx, run, snapshot_json, stage_job_ids_json); });
}

std::vector<WorkflowRunRecord> Store::list_workflow_runs(std::optional<WorkflowRunStatus> status) const {
  std::string query = "SELECT * FROM workflow_runs";
  sql::Params params;
  if (status) {
    query += " WHERE status = ?";
    params.push_back(col::enum_param(*status));
  }
  query += " ORDER BY created_at DESC";
  const auto rows = connect()->query(query, params);
  std::vector<WorkflowRunRecord> runs;
  runs.reserve(rows.size());
  for (const auto& row : rows) runs.push_back(workflow_run_from_row(row));
  return runs;
}

std::optional<WorkflowRunRecord> Store::get_workflow_run(const std::string& workflow_id) const {
  const auto rows = connect()->query(kSelectRun, {workflow_id});
  if (rows.empty()) return std::nullopt;
  return workflow_run_from_row(rows.front());
}

namespace {

WorkflowRunRecord apply_update(WorkflowRunRecord run, const WorkflowRunUpdate& update) {
  // A plain copy: the given values are written as they are, without a second check.
  run.status = update.status;
  run.current_stage = update.current_stage;
  if (update.progress) run.progress = *update.progress;
  if (update.stage_job_ids) run.stage_job_ids = *update.stage_job_ids;
  run.error = update.error;
  run.updated_at = DateTime::now_utc();
  if (update.started_at) run.started_at = update.started_at;
  if (update.finished_at) run.finished_at = update.finished_at;
  return run;
}

}  // namespace

// The read and the write run in one IMMEDIATE transaction, so a cancel and the auto-runner's
// progress checkpoint can't both copy the same old row and lose one another's change.
std::optional<WorkflowRunRecord> Store::update_workflow_run(const std::string& workflow_id,
                                                            const WorkflowRunUpdate& update) const {
  auto swap = swap_workflow_run(workflow_id, {}, update);
  return swap.run;
}

WorkflowRunSwap Store::swap_workflow_run(const std::string& workflow_id,
                                         const std::vector<WorkflowRunStatus>& expected,
                                         const WorkflowRunUpdate& update) const {
  auto c = connect();
  return sql::write_transaction(*c, [&](sql::Connection& tx) -> WorkflowRunSwap {
    const auto rows = tx.query(kSelectRun, {workflow_id});
    if (rows.empty()) return {};
    WorkflowRunRecord stored = workflow_run_from_row(rows.front());
    if (!expected.empty() && std::find(expected.begin(), expected.end(), stored.status) == expected.end())
      return {std::move(stored), false};
    WorkflowRunRecord run = apply_update(std::move(stored), update);
    write_run(tx, run, dump_one_line(run.workspace_snapshot), dump_one_line(rec::write_value(run.stage_job_ids, {})));
    return {std::move(run), true};
  });
}

WorkflowRunRecord Store::workflow_run_from_row(const sql::Row& row) {
  Json j = Json::object();
  j["workflow_id"] = col::plain(row["workflow_id"]);
  j["project_id"] = col::plain(row["project_id"]);
  j["display_name"] = col::plain(row["display_name"]);
  j["mode"] = col::plain(row["mode"]);
  j["status"] = col::plain(row["status"]);
  j["current_stage"] = col::plain(row["current_stage"]);
  j["progress"] = col::integer(row["progress"]);
  j["workspace_snapshot"] = col::json(row["workspace_snapshot_json"]);
  j["stage_job_ids"] = col::json(row["stage_job_ids_json"]);
  j["error"] = col::plain(row["error"]);
  j["created_at"] = col::time(row["created_at"]);
  j["updated_at"] = col::time(row["updated_at"]);
  j["started_at"] = col::optional_time(row["started_at"]);
  j["finished_at"] = col::optional_time(row["finished_at"]);
  return rec::parse_stored<WorkflowRunRecord>(j);
}

}  // namespace tavirel_api
