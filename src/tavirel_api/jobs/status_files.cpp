/*
 * Reads and writes a job's status.json and appends to its logs/run.log. Both status writers build
 * a whole document and hand it to replace_status, which replaces the file in one step. The
 * runner's writer goes through the JobStatusRecord schema; the service's builds the object by hand
 * with the time it is given. Each log line starts with the current UTC time. Reading comes in a
 * lenient form that turns any failure into none, and a strict form that raises a missing file as
 * StatusDocumentMissingError.
 */
#include "tavirel_api/jobs/status_files.hpp"

#include <algorithm>
#include <system_error>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/jobs/errors.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// Status documents are rewritten at every progress step: atomic, but not flushed to disk.
void replace_status(const fs::path& job_dir, const Json& document) {
  replace_file(status_path(job_dir), dump_indented(document));
}

// Forms "<UTC time> <message>", with a single space between the two.
std::string log_line(std::string_view message) {
  std::string line = utc_now_iso();
  line += ' ';
  line += message;
  return line;
}

}  // namespace

fs::path status_path(const fs::path& job_dir) { return job_dir / STATUS_FILE_NAME; }
fs::path run_log_path(const fs::path& job_dir) { return job_dir / "logs" / "run.log"; }

JobStatusRecord write_runner_status(const fs::path& job_dir, JobStatus status, std::int64_t progress,
                                    const std::string& message, const std::optional<std::string>& error) {
  // rec::checked runs before the write, so a record that fails validation throws and the previous
  // document is left in place.
  JobStatusRecord record{status, progress, message, error, DateTime::now_utc()};
  record = rec::checked(record);
  replace_status(job_dir, rec::to_json(record));
  return record;
}

void write_service_status(const fs::path& job_dir, std::string_view status, std::int64_t progress,
                          const std::string& message, const DateTime& updated_at,
                          const std::optional<std::string>& error) {
  Json document = Json::object();
  document["status"] = std::string(status);
  document["progress"] = progress;
  document["message"] = message;
  // "error" is written as an explicit null when absent, so the key is present in every
  // service-written document.
  document["error"] = error ? Json(*error) : Json(nullptr);
  document["updated_at"] = updated_at.to_iso();
  replace_status(job_dir, document);
}

void append_runner_log(const fs::path& job_dir, std::string_view message) {
  append_line(run_log_path(job_dir), log_line(message));
}

void append_service_log(const fs::path& job_dir, std::string_view message) {
  const fs::path path = run_log_path(job_dir);
  // The error_code overload makes a failed check read as "not a directory" rather than throwing a
  // different error; both cases then raise the same filesystem_error.
  std::error_code ec;
  if (!fs::is_directory(path.parent_path(), ec))
    throw fs::filesystem_error("cannot append to the job log", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  append_line(path, log_line(message));
}

// Read errors, JSON errors and schema failures all become none; the failures try_parse collects
// are discarded.
std::optional<JobStatusRecord> read_status_record(const fs::path& path) noexcept {
  try {
    rec::Failures failures;
    return rec::try_parse<JobStatusRecord>(read_json_file(path), failures);
  } catch (...) {
    return std::nullopt;
  }
}

JobStatusRecord read_status_record_strict(const fs::path& path) {
  std::error_code ec;
  // A failed existence check (for example, a permission error) also counts as missing, because the
  // error_code overload returns false.
  if (!fs::exists(path, ec)) throw StatusDocumentMissingError(path.string());
  return rec::parse_stored<JobStatusRecord>(read_json_file(path));
}

// Only succeeded maps to 100; every other status, including failed, maps to 0.
int default_progress_for_status(JobStatus status) { return status == JobStatus::succeeded ? 100 : 0; }

}  // namespace tavirel_api
