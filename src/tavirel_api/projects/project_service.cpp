/*
 * Manages project folders under the settings' projects folder: it creates them with their default
 * files, lists and reads them, and records changes to them. A change resolves the folder from a
 * checked id, takes that folder's lock from locks_, rewrites the affected files, moves the
 * manifest's updated_at and appends a log line. Reads take no lock. Settings are fetched from
 * settings_ once per call, so a settings change takes effect at the next call.
 */
#include "tavirel_api/projects/project_service.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/projects/ids.hpp"
#include "tavirel_api/projects/index_files.hpp"
#include "tavirel_api/projects/layout.hpp"
#include "tavirel_api/projects/manifest.hpp"
#include "tavirel_api/projects/project_json.hpp"
#include "tavirel_api/projects/project_log.hpp"
#include "tavirel_api/projects/workspace.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;
using namespace projects;

namespace {

// A fresh id could name an existing folder only through a clash of the random part; a few
// retries make overwriting another project's files practically impossible.
constexpr int MAX_ID_ATTEMPTS = 8;

}  // namespace

ProjectService::ProjectService(std::shared_ptr<const Settings> settings) { settings_.set(std::move(settings)); }

fs::path ProjectService::project_dir_of(const Settings& settings, const std::string& project_id) {
  // An id that fails is_safe_project_id is reported as not found before it is joined to any path;
  // a filesystem error while checking for the manifest also counts as not found.
  if (!is_safe_project_id(project_id)) throw ProjectNotFoundError(project_id);
  fs::path dir = settings.projects_dir / project_id;
  std::error_code ec;
  if (!fs::exists(dir / MANIFEST_FILE, ec)) throw ProjectNotFoundError(project_id);
  return dir;
}

ProjectRecord ProjectService::load_project(const fs::path& project_dir) {
  return record_from_manifest(read_json(project_dir / MANIFEST_FILE), project_dir);
}

void ProjectService::touch_manifest(const fs::path& project_dir, const std::string& project_id, const DateTime& now) {
  std::error_code ec;
  if (!fs::exists(project_dir / MANIFEST_FILE, ec)) throw ProjectNotFoundError(project_id);
  // Only updated_at changes; every other member, known or not, is written back as read, and the
  // manifest is not checked as a record here.
  Json manifest = read_json(project_dir / MANIFEST_FILE);
  if (!manifest.is_object()) throw ProjectFileError("invalid project manifest: not a JSON object");
  manifest["updated_at"] = now.to_iso();
  write_json(project_dir / MANIFEST_FILE, manifest);
}

ProjectRecord ProjectService::create_project(const std::string& name) {
  const auto settings = settings_.get();
  const DateTime now = DateTime::now_utc();
  fs::create_directories(settings->projects_dir);
  std::string project_id;
  fs::path dir;
  for (int attempt = 0;; ++attempt) {
    // A new id is drawn on each attempt; the loop gives up after MAX_ID_ATTEMPTS, once attempt 7
    // also finds its folder taken.
    project_id = new_project_id(name, now);
    dir = settings->projects_dir / project_id;
    // create_directory returns false when the folder already exists, which is what makes the loop
    // retry; other failures throw out of the loop.
    if (fs::create_directory(dir)) break;
    if (attempt + 1 == MAX_ID_ATTEMPTS) throw std::runtime_error("no free project folder for " + project_id);
  }
  // The lock is taken once the folder exists, so the writes below run under the same lock as later
  // changes to this project.
  auto lock = locks_.lock(dir);
  try {
    create_directory_contract(dir);
    write_json(dir / "workspace.json", default_workspace(now));
    for (std::string_view section : CONFIG_NAMES)
      write_json(dir / "configs" / (std::string(section) + ".json"), default_config(section, now));
    for (const char* index : {"records/imports.json", "records/exports.json", "records/workflow_runs.json",
                              "jobs/index.json", "outputs/index.json"})
      write_json(dir / index, empty_index());
    // The manifest comes last: until it exists the folder is not a project.
    const Json manifest = build_manifest(project_id, name, dir, now, now);
    write_json(dir / MANIFEST_FILE, manifest);
    // The log line is inside the try: if it fails, the whole folder, manifest included, is
    // removed.
    append_log(dir, now, "Project created name=" + name);
    // Built from the in-memory manifest rather than read back from disk.
    return record_from_manifest(manifest, dir);
  } catch (...) {
    // A refused creation (a full disk) leaves no half-made project behind.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    throw;
  }
}

std::vector<ProjectRecord> ProjectService::list_projects() const {
  const auto settings = settings_.get();
  fs::create_directories(settings->projects_dir);
  std::vector<fs::path> folders;
  std::error_code ec;
  // Iteration errors end the loop and are thrown after it; per-entry errors use their own code, so
  // an entry that can't be inspected is just skipped.
  for (fs::directory_iterator it(settings->projects_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && fs::exists(it->path() / MANIFEST_FILE, entry_ec)) folders.push_back(it->path());
  }
  if (ec) throw fs::filesystem_error("cannot list projects", settings->projects_dir, ec);
  // Name order keeps projects with equal update times in a stable order between calls.
  std::sort(folders.begin(), folders.end());
  std::vector<ProjectRecord> records;
  records.reserve(folders.size());
  for (const auto& dir : folders) {
    try {
      records.push_back(load_project(dir));
    } catch (const std::exception&) {
      // One damaged project must not hide the others.
    }
  }
  // Newest updated_at first; being stable, this sort keeps the name order from above among equal
  // times.
  std::stable_sort(records.begin(), records.end(),
                   [](const ProjectRecord& a, const ProjectRecord& b) { return a.updated_at > b.updated_at; });
  return records;
}

ProjectRecord ProjectService::get_project(const std::string& project_id) const {
  return load_project(project_dir_of(*settings_.get(), project_id));
}

fs::path ProjectService::resolve_project_dir(const std::string& project_id) const {
  // Loads and checks the whole manifest, so a project whose manifest is unusable can't be
  // resolved; the folder returned is the one built from the settings.
  return get_project(project_id).project_dir;
}

ProjectRecord ProjectService::update_project(const std::string& project_id, const std::string& name) {
  const fs::path dir = project_dir_of(*settings_.get(), project_id);
  auto lock = locks_.lock(dir);
  Json manifest = read_json(dir / MANIFEST_FILE);
  record_from_manifest(manifest, dir);  // an unusable manifest is not rewritten
  const DateTime now = DateTime::now_utc();
  // The name is stored after text::trim, and the log line reads it back from the manifest so it
  // shows the stored form.
  manifest["name"] = text::trim(name);
  manifest["updated_at"] = now.to_iso();
  write_json(dir / MANIFEST_FILE, manifest);
  append_log(dir, now, "Project renamed name=" + manifest["name"].get<std::string>());
  return record_from_manifest(manifest, dir);
}

ProjectWorkspaceResponse ProjectService::get_workspace(const std::string& project_id) const {
  const fs::path dir = project_dir_of(*settings_.get(), project_id);
  const ProjectRecord project = load_project(dir);
  // workspace_path comes from the manifest and is refused by workspace_file if it leaves the
  // folder; no lock is taken for this read.
  Json workspace = read_json(workspace_file(dir, project.workspace_path));
  if (!workspace.is_object()) throw ProjectFileError("project workspace is not a JSON object");
  return ProjectWorkspaceResponse{project_id, std::move(workspace), project.updated_at};
}

ProjectWorkspaceResponse ProjectService::update_workspace(const std::string& project_id, const Json& workspace) {
  const fs::path dir = project_dir_of(*settings_.get(), project_id);
  auto lock = locks_.lock(dir);
  const ProjectRecord project = load_project(dir);
  const fs::path file = workspace_file(dir, project.workspace_path);
  const DateTime now = DateTime::now_utc();
  // The workspace is written first, then the section configs split from it, then the manifest
  // time; all carry the same now, which is also the time returned.
  write_json(file, workspace);
  split_workspace_configs(dir, workspace, now);
  touch_manifest(dir, project_id, now);
  append_log(dir, now, "Workspace saved");
  return ProjectWorkspaceResponse{project_id, workspace, now};
}

void ProjectService::record_job(const std::string& project_id, const JobRecord& job, const std::string& output_type) {
  // resolve_project_dir loads and checks the manifest before the lock is taken; touch_manifest
  // reads it again under the lock.
  const fs::path dir = resolve_project_dir(project_id);
  auto lock = locks_.lock(dir);
  const DateTime now = DateTime::now_utc();
  // The job goes into both indexes keyed by job_id, the jobs index first; the manifest time moves
  // only after both writes succeed.
  prepend_index_item(dir / "jobs" / "index.json", job_index_item(job, output_type, now), "job_id");
  prepend_index_item(dir / "outputs" / "index.json", output_index_item(job, output_type, now), "job_id");
  touch_manifest(dir, project_id, now);
  append_log(dir, now, "Job indexed job_id=" + job.job_id + " type=" + output_type);
}

void ProjectService::delete_job_record(const std::string& project_id, const std::string& job_id) {
  const fs::path dir = resolve_project_dir(project_id);
  auto lock = locks_.lock(dir);
  const DateTime now = DateTime::now_utc();
  remove_index_item(dir / "jobs" / "index.json", job_id);
  remove_index_item(dir / "outputs" / "index.json", job_id);
  touch_manifest(dir, project_id, now);
  append_log(dir, now, "Job deleted job_id=" + job_id);
}

void ProjectService::record_workflow_run(const WorkflowRunRecord& workflow) {
  // Runs are recorded at every checkpoint: the manifest is read once, under the lock, checked as
  // resolving the project checks it and then given this recording's time.
  const fs::path dir = project_dir_of(*settings_.get(), workflow.project_id);
  auto lock = locks_.lock(dir);
  Json manifest = read_json(dir / MANIFEST_FILE);
  record_from_manifest(manifest, dir);
  const DateTime now = DateTime::now_utc();
  // The index is written before the manifest, so a failed index write leaves updated_at at its
  // earlier value.
  prepend_index_item(dir / "records" / "workflow_runs.json", workflow_run_index_item(workflow, now), "workflow_id");
  manifest["updated_at"] = now.to_iso();
  write_json(dir / MANIFEST_FILE, manifest);
  append_log(dir, now,
             "Workflow indexed workflow_id=" + workflow.workflow_id + " status=" +
                 std::string(rec::to_text(workflow.status)));
}

}  // namespace tavirel_api
