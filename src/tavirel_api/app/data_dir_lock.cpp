/*
 * Holds an exclusive flock on .brenvik.lock in the data directory for the object's lifetime. The
 * destructor closes the descriptor, which releases the lock.
 */
#include "tavirel_api/app/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavirel_api {

DataDirLock::DataDirLock(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir);
  const auto path = data_dir / ".brenvik.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  // LOCK_NB fails at once while another process holds the lock, rather than waiting. The
  // descriptor is closed before the throw.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw DataDirLockedError("another server is already running on the data directory " + data_dir.string());
  }
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavirel_api
