#pragma once
// A job's status document ("status.json") and run log ("logs/run.log"). Two writers keep each:
// the job service (creation, cancellation, a cover's render) and the pipeline runner (a run).
// Every status write replaces the whole document atomically, so a poll never sees half of one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/models/jobs.hpp"

namespace tavirel_api {

inline constexpr std::string_view STATUS_FILE_NAME = "status.json";

std::filesystem::path status_path(const std::filesystem::path& job_dir);
std::filesystem::path run_log_path(const std::filesystem::path& job_dir);

// The runner's writer: the record with the current time, written in the API's time form ("Z").
JobStatusRecord write_runner_status(const std::filesystem::path& job_dir, JobStatus status, std::int64_t progress,
                                    const std::string& message, const std::optional<std::string>& error = std::nullopt);

// The service's writer: the given time in the "+00:00" form; the status text is written as given.
void write_service_status(const std::filesystem::path& job_dir, std::string_view status, std::int64_t progress,
                          const std::string& message, const DateTime& updated_at,
                          const std::optional<std::string>& error = std::nullopt);

// The runner's log writer creates the "logs" folder when missing.
void append_runner_log(const std::filesystem::path& job_dir, std::string_view message);
// The service's log writer needs the "logs" folder its job creation made: it never brings back
// the folders of a job deleted meanwhile.
void append_service_log(const std::filesystem::path& job_dir, std::string_view message);

// The document as a record, or none when it is missing, unreadable, not JSON or not valid.
std::optional<JobStatusRecord> read_status_record(const std::filesystem::path& path) noexcept;
// The document as it stands: StatusDocumentMissingError when there is none; any other problem
// is raised as it comes.
JobStatusRecord read_status_record_strict(const std::filesystem::path& path);

// Progress shown for a job without a readable status document.
int default_progress_for_status(JobStatus status);

}  // namespace tavirel_api
