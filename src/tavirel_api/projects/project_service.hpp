#pragma once
// The project service: the one owner of project folders under the settings' projects folder.
// Every operation that changes a project's files runs under that project's lock, moves the
// manifest's `updated_at` to its own instant and adds one line to the project log.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/slot.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/models/projects.hpp"
#include "tavirel_api/models/workflows.hpp"
#include "tavirel_api/projects/errors.hpp"
#include "tavirel_api/projects/project_locks.hpp"

namespace tavirel_api {

struct Settings;

class ProjectService {
 public:
  // Creates nothing on disk.
  explicit ProjectService(std::shared_ptr<const Settings> settings);

  // Re-points the service at changed settings; the next operation uses the new projects folder.
  void set_settings(std::shared_ptr<const Settings> settings) { settings_.set(std::move(settings)); }
  std::shared_ptr<const Settings> settings() const { return settings_.get(); }

  ProjectRecord create_project(const std::string& name);
  // Every readable project, most recently updated first; a manifest that can't be read or
  // doesn't make a record is skipped.
  std::vector<ProjectRecord> list_projects() const;
  ProjectRecord get_project(const std::string& project_id) const;
  ProjectRecord update_project(const std::string& project_id, const std::string& name);
  std::filesystem::path resolve_project_dir(const std::string& project_id) const;

  ProjectWorkspaceResponse get_workspace(const std::string& project_id) const;
  ProjectWorkspaceResponse update_workspace(const std::string& project_id, const Json& workspace);

  // The job (as of now) first in jobs/index.json and outputs/index.json.
  void record_job(const std::string& project_id, const JobRecord& job, const std::string& output_type);
  void delete_job_record(const std::string& project_id, const std::string& job_id);
  // The run (as just stored) first in records/workflow_runs.json of its project.
  void record_workflow_run(const WorkflowRunRecord& workflow);

 private:
  // <projects_dir>/<id> for a safe id whose project.json exists, else ProjectNotFoundError.
  static std::filesystem::path project_dir_of(const Settings& settings, const std::string& project_id);
  static ProjectRecord load_project(const std::filesystem::path& project_dir);
  // Sets the manifest's updated_at; the caller holds the project's lock.
  static void touch_manifest(const std::filesystem::path& project_dir, const std::string& project_id,
                             const DateTime& now);

  Slot<const Settings> settings_;
  mutable projects::ProjectLocks locks_;
};

}  // namespace tavirel_api
