// Rows of the workflow_runs table.
#include <algorithm>

#include "tavirel_api/core/parallel.hpp"
#include "tavirel_api/store/columns.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {
namespace col = store_columns;

namespace {

// On conflict, every column except workflow_id and created_at is replaced, so rewriting a run
// keeps its first created_at. The fourteen placeholders follow the column list.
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

// Parameters are bound in kUpsertRun's column order. Absent optional fields bind NULL, so an
// upsert clears any stored value the record lacks.
void write_run(sql::Connection& tx, const WorkflowRunRecord& run, const std::string& snapshot_json,
               const std::string& stage_job_ids_json) {
  tx.execute(kUpsertRun, {run.workflow_id, run.project_id, run.display_name, col::enum_param(run.mode),
                          col::enum_param(run.status), col::enum_param(run.current_stage), run.progress,
                          snapshot_json, stage_job_ids_json, run.error, col::time_param(run.created_at),
                          col::time_param(run.updated_at), col::time_param(run.started_at),
                          col::time_param(run.finished_at)});
}

}  // namespace

// Both JSON texts are serialized before the connection opens, so the BEGIN IMMEDIATE write lock is
// not held while the snapshot is dumped.
void Store::upsert_workflow_run(const WorkflowRunRecord& run) const {
  const std::string snapshot_json = dump_one_line(run.workspace_snapshot);
  const std::string stage_job_ids_json = dump_one_line(rec::write_value(run.stage_job_ids, {}));
  auto c = connect();
  sql::write_transaction(*c, [&](sql::Connection& tx) { write_run(tx, run, snapshot_json, stage_job_ids_json); });
}

namespace {

// Every column but the snapshot, the row's largest value.
constexpr const char* RUN_COLUMNS_WITHOUT_SNAPSHOT =
    "workflow_id, project_id, display_name, mode, status, current_stage, progress, stage_job_ids_json, error, "
    "created_at, updated_at, started_at, finished_at";

// Rows are read by column name, so workflow_run_from_row accepts either form. With the short list,
// the snapshot reads back as an empty object.
std::string run_columns(Store::RunReadBack read_back) {
  return read_back == Store::RunReadBack::whole ? "*" : RUN_COLUMNS_WITHOUT_SNAPSHOT;
}

}  // namespace

std::vector<WorkflowRunRecord> Store::list_workflow_runs(std::optional<WorkflowRunStatus> status,
                                                         RunReadBack read_back) const {
  std::string query = "SELECT " + run_columns(read_back) + " FROM workflow_runs";
  sql::Params params;
  if (status) {
    query += " WHERE status = ?";
    params.push_back(col::enum_param(*status));
  }
  query += " ORDER BY created_at DESC";
  const auto rows = connect()->query(query, params);
  // Each row's snapshot is parsed and checked; over a long list that is most of its time.
  std::vector<WorkflowRunRecord> runs(rows.size());
  for_each_chunk(rows.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) runs[i] = workflow_run_from_row(rows[i]);
  });
  return runs;
}

std::optional<WorkflowRunRecord> Store::get_workflow_run(const std::string& workflow_id,
                                                         RunReadBack read_back) const {
  const auto rows =
      connect()->query("SELECT " + run_columns(read_back) + " FROM workflow_runs WHERE workflow_id = ?", {workflow_id});
  // workflow_id is the primary key, so there is at most one row.
  if (rows.empty()) return std::nullopt;
  return workflow_run_from_row(rows.front());
}

// A plain update: the given values are written as they are, without a second check.
std::optional<WorkflowRunRecord> Store::update_workflow_run(const std::string& workflow_id,
                                                            const WorkflowRunUpdate& update) const {
  // An empty expected list turns off the status check, so an existing run is always updated. Only
  // the stored run is returned, and applied is dropped.
  auto swap = swap_workflow_run(workflow_id, {}, update);
  return swap.run;
}

// The stored row, but for its snapshot, is read and checked first, so that a row that fails the
// record checks is never written; then one UPDATE gives the row back. The snapshot, the row's
// largest value, is neither parsed nor rewritten. A missing `progress`, `stage_job_ids`,
// `started_at` or `finished_at` keeps the stored value.
WorkflowRunSwap Store::swap_workflow_run(const std::string& workflow_id,
                                         const std::vector<WorkflowRunStatus>& expected,
                                         const WorkflowRunUpdate& update, RunReadBack read_back) const {
  const std::string columns = run_columns(read_back);
  // current_stage and error are bound directly, so a null clears them. The other fields sit inside
  // COALESCE, so a NULL keeps the stored value: progress left unset binds NULL, and a stored 40
  // stays 40. updated_at is always the time of the write.
  const std::string statement =
      "UPDATE workflow_runs SET status = ?, current_stage = ?, progress = COALESCE(?, progress), "
      "stage_job_ids_json = COALESCE(?, stage_job_ids_json), error = ?, updated_at = ?, "
      "started_at = COALESCE(?, started_at), finished_at = COALESCE(?, finished_at) WHERE workflow_id = ? "
      "RETURNING " +
      columns;
  std::optional<std::string> stage_job_ids_json;
  // Left unset, this stays null, so the COALESCE keeps the stored stage_job_ids_json.
  if (update.stage_job_ids) stage_job_ids_json = dump_one_line(rec::write_value(*update.stage_job_ids, {}));
  auto c = connect();
  return sql::write_transaction(*c, [&](sql::Connection& tx) -> WorkflowRunSwap {
    const std::string select = " FROM workflow_runs WHERE workflow_id = ?";
    // The snapshot is left out because only the status is checked, yet the row still passes the
    // record checks, so a bad row throws before anything is written.
    const auto stored = tx.query(std::string("SELECT ") + RUN_COLUMNS_WITHOUT_SNAPSHOT + select, {workflow_id});
    // No run has this id: the result has no run and applied is false.
    if (stored.empty()) return {};
    WorkflowRunRecord current = workflow_run_from_row(stored.front());
    // For example, with expected {queued, running} and a stored cancelled, the write is refused
    // and the run is returned as found.
    if (!expected.empty() && std::find(expected.begin(), expected.end(), current.status) == expected.end()) {
      if (read_back == RunReadBack::without_snapshot) return {std::move(current), false};
      // The first read lacked the snapshot, so a whole read-back needs a second SELECT inside the
      // same transaction.
      return {workflow_run_from_row(tx.query("SELECT *" + select, {workflow_id}).front()), false};
    }
    // RETURNING gives the row as written, in the requested columns, so no separate read follows
    // the update.
    const auto rows = tx.query(statement, {col::enum_param(update.status), col::enum_param(update.current_stage),
                                           update.progress, stage_job_ids_json, update.error,
                                           col::time_param(DateTime::now_utc()), col::time_param(update.started_at),
                                           col::time_param(update.finished_at), workflow_id});
    if (rows.empty()) return {};  // can't happen while the write lock is held
    return {workflow_run_from_row(rows.front()), true};
  });
}

// Builds a JSON object from the named columns and hands it to parse_stored, whose record checks
// decide whether the row is valid. A failing row throws instead of producing a record.
WorkflowRunRecord Store::workflow_run_from_row(const sql::Row& row) {
  Json j = Json::object();
  j["workflow_id"] = col::plain(row["workflow_id"]);
  j["project_id"] = col::plain(row["project_id"]);
  j["display_name"] = col::plain(row["display_name"]);
  j["mode"] = col::plain(row["mode"]);
  j["status"] = col::plain(row["status"]);
  j["current_stage"] = col::plain(row["current_stage"]);
  j["progress"] = col::integer(row["progress"]);
  // Status writes may give a row back without its snapshot.
  j["workspace_snapshot"] =
      row.has("workspace_snapshot_json") ? col::json(row["workspace_snapshot_json"]) : Json::object();
  j["stage_job_ids"] = col::json(row["stage_job_ids_json"]);
  j["error"] = col::plain(row["error"]);
  j["created_at"] = col::time(row["created_at"]);
  j["updated_at"] = col::time(row["updated_at"]);
  j["started_at"] = col::optional_time(row["started_at"]);
  j["finished_at"] = col::optional_time(row["finished_at"]);
  return rec::parse_stored<WorkflowRunRecord>(j);
}

}  // namespace tavirel_api
