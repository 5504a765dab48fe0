// Rows of the jobs table.
#include "tavirel_api/core/parallel.hpp"
#include "tavirel_api/store/columns.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {
namespace col = store_columns;

namespace {

// The update list leaves out created_at, so rewriting an existing job keeps the creation time from
// its first insert.
const char* const kUpsertJob = R"(INSERT INTO jobs (
  job_id, project_id, status, request_json, job_dir, artifact_dir, error,
  created_at, updated_at, started_at, finished_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(job_id) DO UPDATE SET
  project_id = excluded.project_id,
  status = excluded.status,
  request_json = excluded.request_json,
  job_dir = excluded.job_dir,
  artifact_dir = excluded.artifact_dir,
  error = excluded.error,
  updated_at = excluded.updated_at,
  started_at = excluded.started_at,
  finished_at = excluded.finished_at)";

const char* const kSelectJob = "SELECT * FROM jobs WHERE job_id = ?";

}  // namespace

void Store::upsert_job(const JobRecord& job) const {
  // The JSON text is made before the transaction, so a value it can't write stores nothing.
  const std::string request_json = dump_one_line(job.request);
  auto c = connect();
  sql::write_transaction(*c, [&](sql::Connection& tx) {
    // Eleven values for the eleven placeholders, in the same order. Connection::prepare throws if
    // the counts differ.
    tx.execute(kUpsertJob, {job.job_id, job.project_id, col::enum_param(job.status), request_json, job.job_dir,
                            job.artifact_dir, job.error, col::time_param(job.created_at),
                            col::time_param(job.updated_at), col::time_param(job.started_at),
                            col::time_param(job.finished_at)});
  });
}

std::vector<JobRecord> Store::list_jobs() const {
  const auto rows = connect()->query("SELECT * FROM jobs ORDER BY created_at DESC");
  // Each row goes through the record checks; over thousands of jobs that is most of the list's time.
  std::vector<JobRecord> jobs(rows.size());
  for_each_chunk(rows.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) jobs[i] = job_from_row(rows[i]);
  });
  return jobs;
}

// Collects rows until their request_json text reaches batch_bytes or there are 512 rows, then
// parses them and hands them on. For example, with batch_bytes 1000 and request texts of 400 bytes
// each, the third row brings the total to 1200 and a batch of 3 is sent. Only request_json counts
// toward the byte total.
void Store::list_jobs_in_batches(std::size_t batch_bytes,
                                 const std::function<void(std::vector<JobRecord>)>& batch) const {
  // Rows of a batch go through the record checks side by side.
  constexpr std::size_t MAX_BATCH_ROWS = 512;
  std::vector<sql::Row> rows;
  std::size_t bytes = 0;
  // With nothing buffered this does nothing, so the final call after a flush on an exact boundary
  // sends no empty batch.
  const auto flush = [&] {
    if (rows.empty()) return;
    std::vector<JobRecord> jobs(rows.size());
    for_each_chunk(rows.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) jobs[i] = job_from_row(rows[i]);
    });
    rows.clear();
    bytes = 0;
    batch(std::move(jobs));
  };
  connect()->query_each("SELECT * FROM jobs ORDER BY created_at DESC", {}, [&](sql::Row row) {
    bytes += row["request_json"].text.size();
    rows.push_back(std::move(row));
    // A batch_bytes of 0 flushes after every row.
    if (bytes >= batch_bytes || rows.size() >= MAX_BATCH_ROWS) flush();
  });
  // Sends the remaining rows, which were below both limits.
  flush();
}

// Estimates the text size of the job list as the byte length of four text columns plus 512 per
// job. For example, 2 jobs with 300 bytes of text give 300 + 2 * 512 = 1324.
std::size_t Store::job_list_text_bytes() const {
  // CAST AS BLOB makes LENGTH count bytes, not characters. The inner COALESCE keeps a NULL error
  // from making a job's term NULL, which SUM would skip whole. The outer COALESCE gives 0 for an
  // empty table.
  const auto rows = connect()->query(
      "SELECT COALESCE(SUM(LENGTH(CAST(request_json AS BLOB)) + LENGTH(CAST(job_dir AS BLOB)) + "
      "LENGTH(CAST(artifact_dir AS BLOB)) + LENGTH(CAST(COALESCE(error, '') AS BLOB))), 0) AS bytes, "
      "COUNT(*) AS jobs FROM jobs");
  const auto number = [&](const char* column) -> std::size_t {
    const auto& v = rows.front()[column];
    // A count that is not an integer, or not positive, reads as 0.
    return v.kind == sql::Value::Kind::integer && v.integer > 0 ? static_cast<std::size_t>(v.integer) : 0;
  };
  // number reads rows.front(), so it runs only after the check that rows is not empty.
  return rows.empty() ? 0 : number("bytes") + number("jobs") * 512;
}

std::optional<JobRecord> Store::get_job(const std::string& job_id) const {
  const auto rows = connect()->query(kSelectJob, {job_id});
  if (rows.empty()) return std::nullopt;
  return job_from_row(rows.front());
}

// The read and the write run in one IMMEDIATE transaction: two writers of one job's status
// (a cancel racing the runner's end) can't decide their time stamps from the same old row
// and overwrite each other.
void Store::update_job_status(const std::string& job_id, JobStatus status,
                              const std::optional<std::string>& error) const {
  auto c = connect();
  sql::write_transaction(*c, [&](sql::Connection& tx) {
    const auto rows = tx.query(kSelectJob, {job_id});
    if (rows.empty()) return;  // no row: the update would match nothing
    const JobRecord existing = job_from_row(rows.front());
    const DateTime now = DateTime::now_utc();
    // Stamps start from the stored row. Each branch only fills a missing stamp and never moves one
    // already set.
    std::optional<DateTime> started = existing.started_at;
    std::optional<DateTime> finished = existing.finished_at;
    // A first move to running stamps the start and clears any finish stamp. A job that already has
    // a start is left as it was.
    if (status == JobStatus::running && !started) {
      started = now;
      finished.reset();
    } else if (status == JobStatus::failed || status == JobStatus::succeeded) {
      if (!started) started = existing.created_at;
      if (!finished) finished = now;
    }
    // error is always rewritten, so the message passed here replaces whatever was stored.
    tx.execute(
        "UPDATE jobs SET status = ?, error = ?, updated_at = ?, started_at = ?, finished_at = ? WHERE job_id = ?",
        {col::enum_param(status), error, col::time_param(now), col::time_param(started), col::time_param(finished),
         job_id});
  });
}

// Returns true only when a row was actually removed.
bool Store::delete_job(const std::string& job_id) const {
  auto c = connect();
  return sql::write_transaction(
      *c, [&](sql::Connection& tx) { return tx.execute("DELETE FROM jobs WHERE job_id = ?", {job_id}) > 0; });
}

// Builds a Json object keyed by the record's field names, then lets rec::parse_stored apply the
// record checks. request is parsed without empty_as_object, so empty request text goes on to
// parse_json.
JobRecord Store::job_from_row(const sql::Row& row) {
  Json j = Json::object();
  j["job_id"] = col::plain(row["job_id"]);
  j["project_id"] = col::plain(row["project_id"]);
  j["status"] = col::plain(row["status"]);
  j["request"] = col::json(row["request_json"]);
  j["job_dir"] = col::plain(row["job_dir"]);
  j["artifact_dir"] = col::plain(row["artifact_dir"]);
  j["error"] = col::plain(row["error"]);
  j["created_at"] = col::time(row["created_at"]);
  j["updated_at"] = col::time(row["updated_at"]);
  j["started_at"] = col::optional_time(row["started_at"]);
  j["finished_at"] = col::optional_time(row["finished_at"]);
  return rec::parse_stored<JobRecord>(j);
}

}  // namespace tavirel_api
