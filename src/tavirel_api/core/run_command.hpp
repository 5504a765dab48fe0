#pragma once
// Runs that must succeed: the failure they raise and the callable form media stages take
// ("run this command in this folder"), over the one process runner.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/process.hpp"

namespace tavirel_api {

// A child that ended with a non-zero exit code; 124 when its time-out killed it, and then the
// captured standard error ends with a line saying so.
class ProcessFailure : public std::runtime_error {
 public:
  ProcessFailure(int exit_code, std::string stdout_text, std::string stderr_text);
  int exit_code;
  std::string stdout_text;
  std::string stderr_text;
};

// "<prefix>: <detail>", the detail being the standard error when it is not empty, else the
// standard output, trimmed; the prefix alone when that leaves nothing. Never shortened.
std::string format_process_error(std::string_view prefix, const ProcessFailure& failure);

// The failure of a run that did not exit 0 (`timeout` is what it ran under, named when it hit it).
ProcessFailure to_process_failure(const ProcessResult& result, std::chrono::milliseconds timeout);

// Runs `command` through `runner` (run_process when empty) and returns its result when it exited
// 0. Throws ProcessFailure otherwise, and std::system_error when the program could not start.
ProcessResult run_to_success(const std::vector<std::string>& command, const ProcessOptions& options,
                             const ProcessRunner& runner = {});

// Runs `command` (the program first) with `cwd` as working folder; returns only when it exited 0.
// Throws ProcessFailure otherwise, and std::system_error when the program could not start.
using RunCommand = std::function<void(const std::vector<std::string>& command, const std::filesystem::path& cwd)>;

// The RunCommand over `runner` (run_process when empty), each run bounded by `timeout` and at the
// lower priority of long work (LONG_WORK_NICENESS), keeping about the last MiB of each output
// stream. `env` is
// the child's whole environment (none: the server's). Output is decoded as UTF-8 with
// replacement, CR LF and lone CR read as LF.
RunCommand checked_run_command(std::chrono::milliseconds timeout,
                               std::optional<std::map<std::string, std::string>> env = std::nullopt,
                               ProcessRunner runner = {});

// Runs `command` through `run`; a ProcessFailure becomes `Error` with the message of
// format_process_error(prefix, failure) and the failure nested as its cause. Other errors pass.
template <class Error>
void run_command_or_throw(const RunCommand& run, const std::vector<std::string>& command,
                          const std::filesystem::path& cwd, std::string_view prefix) {
  try {
    run(command, cwd);
  } catch (const ProcessFailure& failure) {
    std::throw_with_nested(Error(format_process_error(prefix, failure)));
  }
}

}  // namespace tavirel_api
