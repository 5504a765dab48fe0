#pragma once
// The project's index files (jobs/index.json, outputs/index.json, records/workflow_runs.json):
// {"items": [...]}, the most recently recorded item first, one item per key.
#include <filesystem>
#include <string>
#include <string_view>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/models/workflows.hpp"

namespace tavirel_api::projects {

Json empty_index();

// Puts `item` first, dropping the object items with the same value for `key`; items that are not
// objects stay, in order. A missing or unusable file (unreadable, not UTF-8 JSON, not an object)
// counts as an empty index and is replaced.
void prepend_index_item(const std::filesystem::path& path, const Json& item, std::string_view key = "job_id");

// Drops the object items whose `job_id` equals `job_id`; writes the file even when nothing changed.
void remove_index_item(const std::filesystem::path& path, std::string_view job_id);

Json job_index_item(const JobRecord& job, std::string_view output_type, const DateTime& now);
Json output_index_item(const JobRecord& job, std::string_view output_type, const DateTime& now);
Json workflow_run_index_item(const WorkflowRunRecord& run, const DateTime& now);

}  // namespace tavirel_api::projects
