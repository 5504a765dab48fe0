/*
 * Keeps a project's index files as one items array that is rewritten whole on each change, and
 * builds the items stored in them. Reading is forgiving: a file that fails to read or lacks an
 * items array counts as empty, so the next write replaces it.
 */
#include "tavirel_api/projects/index_files.hpp"

#include "tavirel_api/projects/project_json.hpp"

namespace tavirel_api::projects {
namespace {

// The index's items, or none when the file is missing or can't serve as an index: a damaged
// index must not fail the job or run being recorded, so it starts over.
Json read_items(const std::filesystem::path& path) {
  Json index;
  try {
    // Any std::exception thrown while reading counts as a missing index.
    index = read_json(path);
  } catch (const std::exception&) {
    return Json::array();
  }
  // An object with no array under items is treated like an unreadable file.
  if (!index.is_object()) return Json::array();
  auto it = index.find("items");
  if (it == index.end() || !it->is_array()) return Json::array();
  return *it;
}

Json value_of(const Json& item, std::string_view key) {
  auto it = item.find(std::string(key));
  return it == item.end() ? Json(nullptr) : *it;
}

}  // namespace

Json empty_index() { return Json{{"items", Json::array()}}; }

void prepend_index_item(const std::filesystem::path& path, const Json& item, std::string_view key) {
  // value_of gives null when the item has no such key, so a new item without that key replaces
  // every object item that also lacks it.
  const Json item_id = value_of(item, key);
  Json items = Json::array();
  items.push_back(item);
  // The new item comes first, then the old items in file order without its duplicates. For
  // example, adding job a to [a, b, 5] gives [new a, b, 5].
  for (auto& existing : read_items(path))
    if (!existing.is_object() || value_of(existing, key) != item_id) items.push_back(std::move(existing));
  write_json(path, Json{{"items", std::move(items)}});
}

void remove_index_item(const std::filesystem::path& path, std::string_view job_id) {
  // The id is compared as a JSON string, so an item whose job_id is a number never matches.
  const Json id(job_id);
  Json items = Json::array();
  for (auto& existing : read_items(path))
    if (!existing.is_object() || value_of(existing, "job_id") != id) items.push_back(std::move(existing));
  write_json(path, Json{{"items", std::move(items)}});
}

// A job item has a type key and an output item has an output_type key; both take created_at from
// the job and updated_at from now.
Json job_index_item(const JobRecord& job, std::string_view output_type, const DateTime& now) {
  return Json{{"job_id", job.job_id},
              {"type", std::string(output_type)},
              {"status", std::string(rec::to_text(job.status))},
              {"job_dir", job.job_dir},
              {"artifact_dir", job.artifact_dir},
              {"created_at", job.created_at.to_iso()},
              {"updated_at", now.to_iso()}};
}

Json output_index_item(const JobRecord& job, std::string_view output_type, const DateTime& now) {
  return Json{{"job_id", job.job_id},
              {"output_type", std::string(output_type)},
              {"artifact_dir", job.artifact_dir},
              {"created_at", job.created_at.to_iso()},
              {"updated_at", now.to_iso()}};
}

// current_stage is written as null while the run has no stage.
Json workflow_run_index_item(const WorkflowRunRecord& run, const DateTime& now) {
  return Json{{"workflow_id", run.workflow_id},
              {"display_name", run.display_name},
              {"mode", std::string(rec::to_text(run.mode))},
              {"status", std::string(rec::to_text(run.status))},
              {"current_stage", run.current_stage ? Json(std::string(rec::to_text(*run.current_stage))) : Json(nullptr)},
              {"progress", run.progress},
              {"created_at", run.created_at.to_iso()},
              {"updated_at", now.to_iso()}};
}

}  // namespace tavirel_api::projects
