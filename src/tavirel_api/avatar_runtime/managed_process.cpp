/*
 * Starts a long-lived child process whose standard output and error are appended to files, and
 * wraps it in a handle. The handle can poll the child, wait with a deadline, signal its process
 * group, and hand reaping to a thread when dropped. launch_managed_process opens the two files,
 * passes their descriptors through SpawnOptions and closes its own copies on return.
 * SpawnedProcess owns the ChildProcess until its destructor runs: an exited child is deleted at
 * once, and a running one is moved to a detached thread.
 */
#include "tavirel_api/avatar_runtime/managed_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/process.hpp"

namespace tavirel_api {

namespace {

// Owns one descriptor opened for appending, so each launch adds to the log instead of truncating
// it. The descriptor is closed on scope exit, also when a later step throws.
class AppendFile {
 public:
  explicit AppendFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0)
      throw std::filesystem::filesystem_error("cannot open for appending", path,
                                              std::error_code(errno, std::generic_category()));
  }
  ~AppendFile() { ::close(fd_); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class SpawnedProcess final : public ManagedProcessHandle {
 public:
  explicit SpawnedProcess(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}

  // The process outlives its handle; a thread of its own reaps it once it ends.
  ~SpawnedProcess() override {
    if (child_->poll_exit()) return;
    ChildProcess* child = child_.get();
    try {
      // From here the thread owns the child and deletes it after wait returns. Releasing the
      // pointer below keeps the unique_ptr from deleting the child a second time.
      std::thread([child] {
        child->wait();
        delete child;
      }).detach();
    } catch (const std::exception& e) {
      log_warning(std::string("engine process left unreaped: ") + e.what());
    }
    (void)child_.release();
  }

  std::optional<int> pid() const override { return child_->pid(); }
  std::optional<int> poll() override { return child_->poll_exit(); }

  // The negative number sends SIGTERM to the whole process group, reaching the child and the
  // processes it started in that group.
  void terminate() override {
    std::lock_guard lock(mutex_);
    // Once reaped, the number may belong to another process.
    if (!child_->poll_exit()) ::kill(-child_->pid(), SIGTERM);
  }

  // Without a timeout, this blocks in ChildProcess::wait. With one, it checks for the exit in
  // slices of at most 50 ms, waking early when the exit descriptor becomes readable. For example,
  // a timeout of 0.12 s gives slices of 50, 50 and 20 ms; a negative timeout is treated as zero.
  int wait(std::optional<double> timeout_seconds) override {
    if (!timeout_seconds) return child_->wait();
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, *timeout_seconds)));
    for (;;) {
      if (auto code = child_->poll_exit()) return *code;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) break;
      const int slice = static_cast<int>(std::min<long long>(left, 50));
      if (child_->exit_fd() >= 0) {
        pollfd fd{child_->exit_fd(), POLLIN, 0};
        ::poll(&fd, 1, slice);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      }
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", *timeout_seconds);
    throw ProcessWaitTimeout("Process " + std::to_string(child_->pid()) + " did not end within " + seconds +
                             " seconds");
  }

  bool has_kill() const override { return true; }
  void kill() override { child_->kill_group(); }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<ManagedProcessHandle> launch_managed_process(const std::vector<std::string>& args,
                                                             const std::filesystem::path& cwd,
                                                             const std::filesystem::path& stdout_path,
                                                             const std::filesystem::path& stderr_path) {
  if (stdout_path.has_parent_path()) std::filesystem::create_directories(stdout_path.parent_path());
  if (stderr_path.has_parent_path()) std::filesystem::create_directories(stderr_path.parent_path());
  AppendFile out(stdout_path);
  AppendFile err(stderr_path);
  SpawnOptions options;
  options.cwd = cwd;
  options.pipe_stdin = false;
  options.pipe_stdout = false;
  options.stdout_fd = out.fd();
  options.pipe_stderr = false;
  options.stderr_fd = err.fd();
  return std::make_shared<SpawnedProcess>(ChildProcess::spawn(args, options));
}

}  // namespace tavirel_api
