/*
 * Hands out one mutex per normalized project folder path, created on first use and then reused.
 */
#include "tavirel_api/projects/project_locks.hpp"

namespace tavirel_api::projects {

std::unique_lock<std::mutex> ProjectLocks::lock(const std::filesystem::path& project_dir) {
  std::mutex* m = nullptr;
  {
    std::lock_guard<std::mutex> g(guard_);
    // lexically_normal makes "p/a/../b" and "p/b" share a mutex, but not two different spellings
    // that only the filesystem resolves alike.
    auto& slot = locks_[project_dir.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // The raw pointer stays valid after guard_ is released, because the map owns each mutex through
  // unique_ptr and never erases it.
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace tavirel_api::projects
