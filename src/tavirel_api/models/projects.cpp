/*
 * Registers the JSON schemas for project requests and answers, each built once in a function-local
 * static on the first call. The create and rename requests check the name. The project record and
 * the workspace answer mark every field required. The workspace update takes the workspace as free
 * JSON with no checks.
 */
#include "tavirel_api/models/projects.hpp"

namespace tavirel_api {

const rec::Schema<CreateProjectRequest>& CreateProjectRequest::schema() {
  using R = CreateProjectRequest;
  static const auto s = rec::Schema<R>("CreateProjectRequest", [](auto& s) {
    // name is not marked required here, unlike in UpdateProjectRequest, and the struct defaults it
    // to DEFAULT_PROJECT_NAME. A name that is given must still be non-empty and not blank.
    s.field("name", &R::name).min_len(1).rule(rec::trim_require("name must not be blank"));
  });
  return s;
}

const rec::Schema<UpdateProjectRequest>& UpdateProjectRequest::schema() {
  using R = UpdateProjectRequest;
  static const auto s = rec::Schema<R>("UpdateProjectRequest", [](auto& s) {
    // Renaming has no default: name must be present, and "  " is refused as blank even though it
    // meets min_len(1).
    s.field("name", &R::name).required().min_len(1).rule(rec::trim_require("name must not be blank"));
  });
  return s;
}

const rec::Schema<ProjectRecord>& ProjectRecord::schema() {
  using R = ProjectRecord;
  static const auto s = rec::Schema<R>("ProjectRecord", [](auto& s) {
    s.field("project_id", &R::project_id).required();
    s.field("name", &R::name).required();
    s.field("status", &R::status).required();
    s.field("version", &R::version).required();
    s.field("project_dir", &R::project_dir).required();
    s.field("created_at", &R::created_at).required();
    s.field("updated_at", &R::updated_at).required();
    s.field("workspace_path", &R::workspace_path).required();
    s.field("configs", &R::configs).required();
    s.field("assets", &R::assets).required();
    s.field("jobs_path", &R::jobs_path).required();
    s.field("outputs", &R::outputs).required();
    s.field("logs_path", &R::logs_path).required();
    s.field("records", &R::records).required();
  });
  return s;
}

const rec::Schema<ProjectWorkspaceResponse>& ProjectWorkspaceResponse::schema() {
  using R = ProjectWorkspaceResponse;
  static const auto s = rec::Schema<R>("ProjectWorkspaceResponse", [](auto& s) {
    s.field("project_id", &R::project_id).required();
    s.field("workspace", &R::workspace).required();
    s.field("updated_at", &R::updated_at).required();
  });
  return s;
}

const rec::Schema<UpdateProjectWorkspaceRequest>& UpdateProjectWorkspaceRequest::schema() {
  using R = UpdateProjectWorkspaceRequest;
  static const auto s = rec::Schema<R>("UpdateProjectWorkspaceRequest", [](auto& s) {
    // workspace has no rule and no required mark, and the struct defaults it to an empty object.
    s.field("workspace", &R::workspace);
  });
  return s;
}

}  // namespace tavirel_api
