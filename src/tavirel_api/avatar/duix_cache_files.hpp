#pragma once
// How the render client's caches in the engine's data folder are written: every file goes in
// under a unique temporary name and is renamed into place, and one in-process lock per key
// folder keeps two renders from making the same entry at once, so no half-written file ever
// counts as a hit.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::duix {

// Held while a cache key folder is looked at or changed.
class CacheKeyLock {
 public:
  explicit CacheKeyLock(const std::filesystem::path& key_folder);
  ~CacheKeyLock();
  CacheKeyLock(const CacheKeyLock&) = delete;
  CacheKeyLock& operator=(const CacheKeyLock&) = delete;

 private:
  std::string key_;
  std::shared_ptr<std::mutex> mutex_;
};

// Copies the bytes of `from` to `to` by way of a temporary file beside `to`.
void copy_file_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Two-space JSON, non-ASCII as UTF-8, no final line feed, replacing the file atomically.
void write_manifest(const std::filesystem::path& path, const Json& document);

// Last modification time in nanoseconds since 1970 (symbolic links followed).
std::int64_t modification_time_ns(const std::filesystem::path& path);

// {"path", "exists", "size_bytes"} of a cached file at writing time.
Json cached_file_record(const std::filesystem::path& path);

}  // namespace tavirel_api::duix
