// Rows of the browser_tasks and browser_task_logs tables. Both tables only grow.
#include "tavirel_api/store/columns.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {
namespace col = store_columns;

namespace {

// Choosing and marking the task is one statement, so two workers can never take the same task.
const char* const kClaimNext = R"(UPDATE browser_tasks
SET status = 'claimed',
    claimed_by = ?,
    message = ?,
    updated_at = ?
WHERE task_id = (
  SELECT task_id FROM browser_tasks
  WHERE status = 'queued'
  ORDER BY created_at ASC
  LIMIT 1
)
RETURNING *)";

// A task without a result stores SQL NULL, not the text "null".
sql::Param result_param(const std::optional<Json>& result) {
  return result ? sql::Param(dump_one_line(*result)) : sql::Param(nullptr);
}

// Each log line is stamped with the current time, not the task's. It runs inside the caller's
// transaction.
void insert_log(sql::Connection& tx, const std::string& task_id, const std::string& message) {
  tx.execute("INSERT INTO browser_task_logs (task_id, message, created_at) VALUES (?, ?, ?)",
             {task_id, message, utc_now_iso()});
}

}  // namespace

void Store::insert_browser_task(const BrowserTaskRecord& task, const std::optional<std::string>& log_message) const {
  const std::string metadata_json = dump_one_line(task.metadata);
  const sql::Param result_json = result_param(task.result);
  // The task row and its optional first log line commit together, so no log line ever exists
  // without its task.
  write(RowsTable::browser_tasks, [&](sql::Connection& tx) {
    tx.execute(R"(INSERT INTO browser_tasks (
  task_id, task_type, status, source_text, visible, claimed_by,
  metadata_json, message, result_json, error, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))",
               {task.task_id, col::enum_param(task.task_type), col::enum_param(task.status), task.source_text,
                task.visible ? 1 : 0, task.claimed_by, metadata_json, task.message, result_json, task.error,
                col::time_param(task.created_at), col::time_param(task.updated_at)});
    if (log_message) insert_log(tx, task.task_id, *log_message);
  });
}

std::vector<BrowserTaskRecord> Store::list_browser_tasks(std::optional<BrowserTaskStatus> status,
                                                         std::optional<std::int64_t> limit) const {
  std::string query = "SELECT * FROM browser_tasks";
  sql::Params params;
  if (status) {
    query += " WHERE status = ?";
    params.push_back(col::enum_param(*status));
  }
  // Oldest first, the same order that claiming follows.
  query += " ORDER BY created_at ASC";
  // The limit is bound as a parameter and applies after the status filter. For example, status
  // queued with limit 5 returns the five oldest queued tasks.
  if (limit) {
    query += " LIMIT ?";
    params.emplace_back(*limit);
  }
  const auto rows = connect()->query(query, params);
  std::vector<BrowserTaskRecord> tasks;
  tasks.reserve(rows.size());
  for (const auto& row : rows) tasks.push_back(browser_task_from_row(row));
  return tasks;
}

std::optional<BrowserTaskRecord> Store::claim_next_browser_task(const std::string& worker_id,
                                                               const std::optional<std::string>& log_message) const {
  // The returned row is read whole before the commit and converted after it: a row that fails
  // to convert stays claimed rather than blocking the head of the queue for every worker.
  std::vector<sql::Row> rows;
  write(RowsTable::browser_tasks, [&](sql::Connection& tx) {
    // The inner LIMIT 1 means at most one row is claimed. With nothing queued, rows stays empty,
    // so no log line is written and nullopt is returned.
    rows = tx.query(kClaimNext, {worker_id, BROWSER_TASK_CLAIMED_MESSAGE, utc_now_iso()});
    // The log line uses the task_id from the returned row, because the caller does not know which
    // task it got.
    if (!rows.empty() && log_message) insert_log(tx, rows.front()["task_id"].text, *log_message);
  });
  if (rows.empty()) return std::nullopt;
  return browser_task_from_row(rows.front());
}

std::optional<BrowserTaskRecord> Store::get_browser_task(const std::string& task_id) const {
  const auto rows = connect()->query("SELECT * FROM browser_tasks WHERE task_id = ?", {task_id});
  if (rows.empty()) return std::nullopt;
  return browser_task_from_row(rows.front());
}

// This update is unconditional. A null claimed_by keeps the current claimant through COALESCE.
// Message, result and error are replaced even when null. An unknown id changes nothing and raises
// nothing.
void Store::update_browser_task(const std::string& task_id, const BrowserTaskUpdate& update) const {
  const sql::Param result_json = result_param(update.result);
  write(RowsTable::browser_tasks, [&](sql::Connection& tx) {
    tx.execute(R"(UPDATE browser_tasks
SET status = ?,
    claimed_by = COALESCE(?, claimed_by),
    message = ?,
    result_json = ?,
    error = ?,
    updated_at = ?
WHERE task_id = ?)",
               {col::enum_param(update.status), update.claimed_by, update.message, result_json, update.error,
                utc_now_iso(), task_id});
  });
}

// Works as a compare-and-set: the update applies only while the task's status is one of `from`.
// The log line is written only when the update applies.
BrowserTaskChange Store::update_browser_task_from(const std::string& task_id, const BrowserTaskUpdate& update,
                                                  const std::vector<BrowserTaskStatus>& from,
                                                  const std::optional<std::string>& log_message) const {
  const sql::Param result_json = result_param(update.result);
  std::string query = R"(UPDATE browser_tasks
SET status = ?,
    claimed_by = COALESCE(?, claimed_by),
    message = ?,
    result_json = ?,
    error = ?,
    updated_at = ?
WHERE task_id = ? AND status IN ()";
  sql::Params params{col::enum_param(update.status), update.claimed_by, update.message, result_json, update.error,
                     utc_now_iso(), task_id};
  // Each allowed status adds one placeholder. For example, from {queued, claimed} gives "IN (?,
  // ?)" with both statuses bound after the task id.
  for (std::size_t i = 0; i < from.size(); ++i) {
    query += i == 0 ? "?" : ", ?";
    params.push_back(col::enum_param(from[i]));
  }
  query += ")\nRETURNING *";
  // The refused change reads the task in the same transaction, so the status it reports is the
  // one that refused it.
  std::vector<sql::Row> rows;
  bool applied = false;
  write(RowsTable::browser_tasks, [&](sql::Connection& tx) {
    rows = tx.query(query, params);
    // RETURNING yields a row only if both the id and an allowed status matched, so a non-empty
    // result means the change was applied.
    applied = !rows.empty();
    if (applied) {
      if (log_message) insert_log(tx, task_id, *log_message);
      return;
    }
    // On refusal the current row is read back. For an unknown id this finds nothing as well.
    rows = tx.query("SELECT * FROM browser_tasks WHERE task_id = ?", {task_id});
  });
  BrowserTaskChange change;
  change.applied = applied;
  // For an unknown task, applied stays false and change.task stays empty.
  if (!rows.empty()) change.task = browser_task_from_row(rows.front());
  return change;
}

void Store::append_browser_task_log(const std::string& task_id, const std::string& message) const {
  write(RowsTable::browser_tasks, [&](sql::Connection& tx) { insert_log(tx, task_id, message); });
}

std::string Store::read_browser_task_log(const std::string& task_id) const {
  // Ordering by id keeps insertion order, even for lines that share a created_at.
  const auto rows =
      connect()->query("SELECT created_at, message FROM browser_task_logs WHERE task_id = ? ORDER BY id ASC", {task_id});
  // Each line reads "[<created_at>] <message>", joined by newlines with no trailing one. A task
  // with no log lines gives an empty string.
  std::string log;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) log += '\n';
    log += '[';
    log += rows[i]["created_at"].text;
    log += "] ";
    log += rows[i]["message"].text;
  }
  return log;
}

BrowserTaskRecord Store::browser_task_from_row(const sql::Row& row) {
  Json j = Json::object();
  j["task_id"] = col::plain(row["task_id"]);
  j["task_type"] = col::plain(row["task_type"]);
  j["status"] = col::plain(row["status"]);
  j["source_text"] = col::plain(row["source_text"]);
  const auto& visible = row["visible"];
  // A stored 1 or 0 becomes a boolean. Any other column kind passes through unchanged, so
  // parse_stored decides whether it is valid.
  j["visible"] = visible.kind == sql::Value::Kind::integer ? Json(visible.integer != 0) : col::plain(visible);
  j["metadata"] = col::json(row["metadata_json"], /*empty_as_object=*/true);
  j["claimed_by"] = col::plain(row["claimed_by"]);
  j["message"] = col::plain(row["message"]);
  j["result"] = col::optional_json(row["result_json"]);
  j["error"] = col::plain(row["error"]);
  j["created_at"] = col::time(row["created_at"]);
  j["updated_at"] = col::time(row["updated_at"]);
  return rec::parse_stored<BrowserTaskRecord>(j);
}

}  // namespace tavirel_api
