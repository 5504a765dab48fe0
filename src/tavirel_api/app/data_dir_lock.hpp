#pragma once
// One server per data directory: a second one would fail the first one's running jobs as
// interrupted and write the same files.
#include <filesystem>
#include <stdexcept>

namespace tavirel_api {

class DataDirLockedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DataDirLock {
 public:
  // Creates the folder when missing, then takes the exclusive lock or throws DataDirLockedError.
  explicit DataDirLock(const std::filesystem::path& data_dir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tavirel_api
