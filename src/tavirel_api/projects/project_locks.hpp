#pragma once
// One mutex per project folder, so the read-change-write cycles of one project's files (manifest,
// workspace, configs, indexes, log) from request and workflow threads never lose each other's
// changes. Readers need no lock: every file is replaced atomically.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavirel_api::projects {

class ProjectLocks {
 public:
  std::unique_lock<std::mutex> lock(const std::filesystem::path& project_dir);

 private:
  std::mutex guard_;
  // Entries are never removed: one small mutex per project ever touched by this process.
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace tavirel_api::projects
