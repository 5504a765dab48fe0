#pragma once
// Child processes: one runner used by every caller, injectable for tests, and the long-lived
// child with line pipes that the engine workers are.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

using OutputLineHandler = std::function<void(std::string_view line)>;

// Niceness added to long render and model children (FFmpeg encodes, the voice and recognition
// runners and workers): a busy machine then gives the request threads the processor first, so
// status polls never wait behind an encode. Quick probes keep the server's own priority.
inline constexpr int LONG_WORK_NICENESS = 10;

struct ProcessOptions {
  std::optional<std::filesystem::path> cwd;
  // When set, the child's whole environment; otherwise it inherits ours.
  std::optional<std::map<std::string, std::string>> env;
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::optional<std::string> stdin_text;
  // When non-zero, only about the last `output_limit` bytes of each stream are kept, so a
  // chatty child costs bounded memory (callers that quote a tail need no more).
  std::size_t output_limit = 0;
  // "\r\n" and lone "\r" become "\n" in the returned texts.
  bool universal_newlines = false;
  // The returned texts hold the bytes as the child wrote them (no UTF-8 repair, no newline
  // change), for callers that decode output of unknown encoding themselves.
  bool raw_output = false;
  // Each line of output as it arrives (line end removed; LF, CR LF and CR end a line), on the
  // calling thread. Independent of `output_limit`.
  OutputLineHandler on_stdout_line;
  OutputLineHandler on_stderr_line;
  // After the child has ended (or was killed at the time-out), how long its pipes are still read
  // while a grandchild holds them open.
  std::chrono::milliseconds pipe_grace{std::chrono::seconds(2)};
  // Added to the child's niceness before it execs (0: the server's own priority).
  int niceness = 0;
};

// Runs `argv` (argv[0] searched on PATH when it has no slash), waits for it or for the time-out.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The injectable form services take in their constructors; an empty one means run_process.
using ProcessRunner = std::function<ProcessResult(const std::vector<std::string>&, const ProcessOptions&)>;
ProcessRunner default_process_runner();
ProcessResult run_with(const ProcessRunner& runner, const std::vector<std::string>& argv,
                       const ProcessOptions& options = {});

// A program that could not be started, for callers that treat that as an error.
class ProcessStartError : public std::runtime_error {
 public:
  ProcessStartError(int error_number, const std::string& message)
      : std::runtime_error(message), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// A child killed at its time-out, for callers that treat that as an error; carries what the
// child wrote until then.
class ProcessTimeoutError : public std::runtime_error {
 public:
  ProcessTimeoutError(std::vector<std::string> command, std::chrono::milliseconds timeout, std::string stdout_text,
                      std::string stderr_text);
  const std::vector<std::string>& command() const { return command_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::string& stdout_text() const { return stdout_; }
  const std::string& stderr_text() const { return stderr_; }

 private:
  std::vector<std::string> command_;
  std::chrono::milliseconds timeout_;
  std::string stdout_, stderr_;
};

// run_with, turning a failed start into ProcessStartError and a time-out into
// ProcessTimeoutError; any exit code of the program itself is a result.
ProcessResult run_checked(const ProcessRunner& runner, const std::vector<std::string>& argv,
                          const ProcessOptions& options);


// First executable regular file named `name` on PATH (or `name` itself when it contains a slash).
std::optional<std::filesystem::path> find_executable(const std::string& name);

// Splits a byte stream into lines ending at LF, CR LF or CR, across chunk boundaries. A line
// longer than `max_line` bytes is handed over in pieces of that size.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = 1 << 20) : max_line_(max_line) {}
  void feed(std::string_view bytes, const OutputLineHandler& on_line);
  // The last line when the stream ended without a line end.
  void finish(const OutputLineHandler& on_line);

 private:
  std::string partial_;
  std::size_t max_line_;
  bool after_cr_ = false;
};

// ---------------------------------------------------------------------------------------------
// Spawned children, for callers that talk to a child while it runs.

struct SpawnOptions {
  std::optional<std::filesystem::path> cwd;
  std::optional<std::map<std::string, std::string>> env;  // the whole environment when set
  bool pipe_stdin = false;    // else /dev/null
  bool pipe_stdout = true;    // else `stdout_fd`, or /dev/null when that is -1
  int stdout_fd = -1;
  bool pipe_stderr = true;    // else `stderr_fd`, or /dev/null when that is -1
  int stderr_fd = -1;
  // The child is killed when this server process dies, however it dies.
  bool die_with_parent = true;
  // Added to the child's niceness before it execs (0: the server's own priority).
  int niceness = 0;
};

// One running child in its own process group. Its pipe ends belong to it; the destructor
// kills the group and reaps the child if that has not happened yet.
class ChildProcess {
 public:
  // Throws ProcessStartError when the program can't be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // Readable once the child has ended (a pidfd), or -1 where the system has none.
  int exit_fd() const { return exit_fd_; }

  // Writes everything to the child's stdin (blocking); false when the child no longer reads.
  bool write_stdin(std::string_view data);
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // The exit code once the child has ended (128 + signal when killed), without blocking.
  std::optional<int> poll_exit();
  // Waits for the end of the child.
  int wait();
  // SIGKILL to the child's whole process group, at once.
  void kill_group();

  // Every child this process has running, killed with its group; from now on no child starts
  // (ProcessStartError). For a prompt stop of the server.
  static void stop_all();

 private:
  ChildProcess() = default;
  std::optional<int> reap(bool block);

  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1, exit_fd_ = -1;
  std::mutex mutex_;  // guards reaping, which the reader of a worker and its client may both ask for
  std::optional<int> exit_code_;
};

}  // namespace tavirel_api
