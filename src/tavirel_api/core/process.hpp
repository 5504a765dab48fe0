#pragma once
// Child processes: one runner used by every caller, injectable for tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavirel_api {

struct ProcessResult {
  int exit_code = 0;        // 124: timed out (the whole process group was killed); 127: could not start
  std::string stdout_text;  // decoded as UTF-8 with replacement
  std::string stderr_text;
  // errno of a failed start (the program, or the working folder, missing or not runnable);
  // 0 when the program ran. A failed start has exit code 127 and the error text as stderr_text.
  int start_errno = 0;
  bool timed_out() const { return exit_code == 124; }
  bool started() const { return start_errno == 0; }
};

struct ProcessOptions {
  std::optional<std::filesystem::path> cwd;
  // When set, the child's whole environment; otherwise it inherits ours.
  std::optional<std::map<std::string, std::string>> env;
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::optional<std::string> stdin_text;
};

// Runs `argv` (argv[0] searched on PATH when it has no slash), waits for it or for the time-out.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The injectable form services take in their constructors.
using ProcessRunner = std::function<ProcessResult(const std::vector<std::string>&, const ProcessOptions&)>;
ProcessRunner default_process_runner();

// First executable regular file named `name` on PATH (or `name` itself when it contains a slash).
std::optional<std::filesystem::path> find_executable(const std::string& name);

}  // namespace tavirel_api
