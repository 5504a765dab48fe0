#pragma once
// Errors of the project service. Route handlers turn them into answers; nothing else does.
#include <stdexcept>
#include <string>

namespace tavirel_api {

// No project under this id: the id is not a safe folder name, or its folder holds no
// "project.json". Carries the id as given; every route answers it 404 "Project not found".
class ProjectNotFoundError : public std::out_of_range {
 public:
  explicit ProjectNotFoundError(std::string project_id)
      : std::out_of_range(project_id), project_id_(std::move(project_id)) {}
  const std::string& project_id() const { return project_id_; }

 private:
  std::string project_id_;
};

// A project file exists but can't be used: not UTF-8 JSON, a manifest that doesn't make a
// project record, or a manifest path that would leave the project folder.
class ProjectFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavirel_api
