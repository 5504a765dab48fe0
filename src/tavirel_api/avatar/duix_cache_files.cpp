/*
 * Writes and guards the render client's cache files. CacheKeyLock hands out one shared mutex per
 * normalized key folder from a process-wide registry. copy_file_into_place and write_manifest
 * replace files through a temporary sibling or an atomic write, and the two record helpers
 * describe files on disk.
 */
#include "tavirel_api/avatar/duix_cache_files.hpp"

#include <sys/stat.h>

#include <system_error>
#include <unordered_map>

#include "tavirel_api/core/files.hpp"

namespace fs = std::filesystem;

namespace tavirel_api::duix {
namespace {

// One mutex per key folder while anyone holds it; entries go when the last holder leaves.
struct LockRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks;
};

LockRegistry& registry() {
  static LockRegistry* instance = new LockRegistry;  // outlives every thread that renders
  return *instance;
}

}  // namespace

// Different spellings of one folder, such as "a/./b" and "a/b", normalize to the same key.
// Relative paths are made absolute first, and symbolic links are not resolved.
CacheKeyLock::CacheKeyLock(const fs::path& key_folder) : key_(fs::absolute(key_folder).lexically_normal().string()) {
  {
    std::lock_guard guard(registry().mutex);
    std::weak_ptr<std::mutex>& entry = registry().locks[key_];
    mutex_ = entry.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      entry = mutex_;
    }
  }
  // The key's mutex is locked only after the registry mutex is released, so a wait on one key
  // never blocks other keys.
  mutex_->lock();
}

CacheKeyLock::~CacheKeyLock() {
  mutex_->unlock();
  std::lock_guard guard(registry().mutex);
  // The reference is dropped under the registry mutex so the expiry check below sees it. An entry
  // that another holder has taken meanwhile is not expired and stays.
  mutex_.reset();
  const auto it = registry().locks.find(key_);
  if (it != registry().locks.end() && it->second.expired()) registry().locks.erase(it);
}

void copy_file_into_place(const fs::path& from, const fs::path& to) {
  const fs::path temporary = temporary_sibling(to);
  RemoveOnExit cleanup(temporary);
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
  fs::rename(temporary, to);
}

void write_manifest(const fs::path& path, const Json& document) { replace_file(path, dump_indented(document)); }

std::int64_t modification_time_ns(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw fs::filesystem_error("cannot read the modification time", path, std::error_code(errno, std::generic_category()));
  // For example, 2 seconds and 5 nanoseconds give 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Json cached_file_record(const fs::path& path) {
  const bool exists = path_exists(path);
  std::error_code ec;
  const auto size = exists ? fs::file_size(path, ec) : 0;
  Json record = Json::object();
  record["path"] = path.string();
  record["exists"] = exists;
  // size_bytes is null when the file is missing or its size can't be read.
  record["size_bytes"] = exists && !ec ? Json(static_cast<std::int64_t>(size)) : Json(nullptr);
  return record;
}

}  // namespace tavirel_api::duix
