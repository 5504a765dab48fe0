/*
 * Adds the "must succeed" layer over run_with. run_to_success turns a program that never started
 * into std::system_error and a non-zero exit into ProcessFailure. to_process_failure normalizes
 * line ends and adds the time-out line, and format_process_error builds the message that callers
 * show. checked_run_command fixes the time-out, environment, niceness and output limit into a
 * closure, so media stages pass only the command and the folder.
 */
#include "tavirel_api/core/run_command.hpp"

#include <system_error>
#include <utility>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

// One MiB per output stream, passed to each run as its output_limit.
constexpr std::size_t MEDIA_OUTPUT_LIMIT = 1 << 20;

std::string timeout_text(std::chrono::milliseconds timeout) {
  // The milliseconds become seconds for the message, so 2500 ms is formatted as 2.5.
  return "timed out after " + format_g(static_cast<double>(timeout.count()) / 1000.0) + " seconds";
}

}  // namespace

ProcessFailure::ProcessFailure(int code, std::string out, std::string err)
    : std::runtime_error("process exited with status " + std::to_string(code)),
      exit_code(code),
      stdout_text(std::move(out)),
      stderr_text(std::move(err)) {}

std::string format_process_error(std::string_view prefix, const ProcessFailure& failure) {
  // The choice is made before trimming: white-space-only stderr still hides stdout.
  const std::string& chosen = !failure.stderr_text.empty() ? failure.stderr_text : failure.stdout_text;
  const std::string detail = text::trim(chosen);
  if (detail.empty()) return std::string(prefix);
  return std::string(prefix) + ": " + detail;
}

ProcessFailure to_process_failure(const ProcessResult& result, std::chrono::milliseconds timeout) {
  std::string err = text::normalize_line_ends(result.stderr_text);
  // Trimming before the append puts the time-out line straight after the last real stderr line
  // with no blank lines between. If stderr is blank, the time-out line is the whole message.
  if (result.timed_out()) {
    err = text::trim(err);
    err = err.empty() ? timeout_text(timeout) : err + "\n" + timeout_text(timeout);
  }
  // Standard output has its line ends normalized but is not trimmed; format_process_error trims
  // later.
  return ProcessFailure(result.exit_code, text::normalize_line_ends(result.stdout_text), std::move(err));
}

ProcessResult run_to_success(const std::vector<std::string>& command, const ProcessOptions& options,
                             const ProcessRunner& runner) {
  ProcessResult result = run_with(runner, command, options);
  // This is checked before the exit code because a program that never started has no meaningful
  // exit code. start_errno becomes the error code and stderr_text the message.
  if (!result.started()) throw std::system_error(result.start_errno, std::generic_category(), result.stderr_text);
  if (result.exit_code != 0) throw to_process_failure(result, options.timeout);
  return result;
}

RunCommand checked_run_command(std::chrono::milliseconds timeout, std::optional<std::map<std::string, std::string>> env,
                               ProcessRunner runner) {
  // Timeout, env and runner are captured by value, and each call copies env into fresh options, so
  // one closure can serve any number of runs.
  return [timeout, env = std::move(env), runner = std::move(runner)](const std::vector<std::string>& command,
                                                                     const std::filesystem::path& cwd) {
    ProcessOptions options;
    options.cwd = cwd;
    options.env = env;
    options.timeout = timeout;
    // The media stages' runs are encodes and renders.
    options.niceness = LONG_WORK_NICENESS;
    // FFmpeg's error output is short with "-v error"; a chatty run keeps only its end.
    options.output_limit = MEDIA_OUTPUT_LIMIT;
    // The result is discarded: a RunCommand signals success only by returning.
    run_to_success(command, options, runner);
  };
}

}  // namespace tavirel_api
