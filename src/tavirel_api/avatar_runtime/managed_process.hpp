#pragma once
// The engine container's host process: a long-lived child whose output is appended to two log
// files, and the handle the provisioner keeps of it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavirel_api {

// A wait that ran out before the process ended.
class ProcessWaitTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A running child process. A handle that is dropped neither stops nor forgets its process: the
// process runs on and is reaped when it ends.
class ManagedProcessHandle {
 public:
  virtual ~ManagedProcessHandle() = default;
  // None when the handle knows no process number.
  virtual std::optional<int> pid() const = 0;
  // The exit code once the process has ended, none while it runs.
  virtual std::optional<int> poll() = 0;
  // Asks the process to end.
  virtual void terminate() = 0;
  // Waits for the end (at most `timeout_seconds` when given; ProcessWaitTimeout after that).
  virtual int wait(std::optional<double> timeout_seconds) = 0;
  // Whether `kill` ends the process at once; a handle without it only terminates.
  virtual bool has_kill() const { return false; }
  virtual void kill() {}
};

// Starts `args` in `cwd`, its standard output and error appended to the two files, and returns
// without waiting.
using ProcessLauncher = std::function<std::shared_ptr<ManagedProcessHandle>(
    const std::vector<std::string>& args, const std::filesystem::path& cwd, const std::filesystem::path& stdout_path,
    const std::filesystem::path& stderr_path)>;

// The default launcher: creates the files' folders, opens both files for appending, starts the
// program (found on PATH, no shell) in its own process group with standard input from /dev/null,
// and closes its own copies of the files whether or not the start succeeded. A failed start
// throws ProcessStartError; a folder or file that can't be made throws the file-system error.
std::shared_ptr<ManagedProcessHandle> launch_managed_process(const std::vector<std::string>& args,
                                                             const std::filesystem::path& cwd,
                                                             const std::filesystem::path& stdout_path,
                                                             const std::filesystem::path& stderr_path);

}  // namespace tavirel_api
