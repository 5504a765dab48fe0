#pragma once
// Projects over the API: create and rename requests, the project as answered, and its workspace.
#include <cstdint>
#include <string>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

inline constexpr const char* DEFAULT_PROJECT_NAME = "未命名工程";

struct CreateProjectRequest {
  std::string name = DEFAULT_PROJECT_NAME;
  static const rec::Schema<CreateProjectRequest>& schema();
};

struct UpdateProjectRequest {
  std::string name;
  static const rec::Schema<UpdateProjectRequest>& schema();
};

// Paths other than `project_dir` are relative to the project folder, "/"-separated, as the
// manifest holds them.
struct ProjectRecord {
  std::string project_id;
  std::string name;
  ProjectStatus status = ProjectStatus::draft;
  std::int64_t version = 1;
  std::string project_dir;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_path;
  rec::Map<std::string, std::string> configs;
  rec::Map<std::string, std::string> assets;
  std::string jobs_path;
  rec::Map<std::string, std::string> outputs;
  std::string logs_path;
  rec::Map<std::string, std::string> records;
  static const rec::Schema<ProjectRecord>& schema();
};

struct ProjectWorkspaceResponse {
  std::string project_id;
  Json workspace = Json::object();
  DateTime updated_at;
  static const rec::Schema<ProjectWorkspaceResponse>& schema();
};

struct UpdateProjectWorkspaceRequest {
  Json workspace = Json::object();
  static const rec::Schema<UpdateProjectWorkspaceRequest>& schema();
};

}  // namespace tavirel_api
