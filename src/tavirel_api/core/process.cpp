#include "tavirel_api/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Signals a child must not inherit as ignored or blocked from this server.
constexpr int RESET_SIGNALS[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> search_path(const std::string& name, const std::string& path_var) {
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  std::size_t pos = 0;
  for (;;) {
    const std::size_t colon = path_var.find(':', pos);
    std::string dir = path_var.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // An empty entry means the current folder.
    std::string candidate = dir.empty() ? name : dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return std::nullopt;
}

std::string current_path_var() {
  const char* p = std::getenv("PATH");
  return p ? std::string(p) : std::string("/bin:/usr/bin");
}

// The text an OS error has when a program cannot be started: "[Errno 2] No such file or directory: 'x'".
std::string start_error_text(int err, const std::string& what) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + what + "'";
}

[[noreturn]] void throw_start_error(int err, const std::string& what) {
  throw ProcessStartError(err, start_error_text(err, what));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

struct Pipe {
  Fd read, write;
  void open() {
    int fds[2];
    // Close-on-exec so children spawned concurrently by other threads never inherit our ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_start_error(errno, "pipe");
    read.fd = fds[0];
    write.fd = fds[1];
  }
};

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int wait_status_to_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Runs `write` with SIGPIPE blocked, swallowing the one a closed pipe raises in this thread.
template <class Write>
bool without_sigpipe(Write&& write) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const bool ok = write();
  if (!ok && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Spawning

// Everything exec needs, prepared before the child exists (the child may only make
// async-signal-safe calls).
struct ExecPlan {
  std::string program;
  std::vector<std::string> argv_strings, env_strings;
  std::vector<char*> argv, envp;
  char** env = nullptr;
  std::string cwd;
  bool die_with_parent = false;
  int niceness = 0;
};

ExecPlan make_plan(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) throw_start_error(ENOENT, argv.empty() ? "" : argv[0]);
  ExecPlan plan;
  // Look the program up on the PATH the child will have, as a replaced environment may set its own.
  std::string path_var = current_path_var();
  if (options.env) {
    auto it = options.env->find("PATH");
    if (it != options.env->end()) path_var = it->second;
  }
  plan.program = argv[0];
  if (plan.program.find('/') == std::string::npos) {
    auto found = search_path(plan.program, path_var);
    if (!found) throw_start_error(ENOENT, argv[0]);
    plan.program = *found;
  }
  plan.argv_strings = argv;
  for (auto& a : plan.argv_strings) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  plan.env = environ;
  if (options.env) {
    for (const auto& [k, v] : *options.env) plan.env_strings.push_back(k + "=" + v);
    for (auto& s : plan.env_strings) plan.envp.push_back(s.data());
    plan.envp.push_back(nullptr);
    plan.env = plan.envp.data();
  }
  if (options.cwd) plan.cwd = options.cwd->string();
  plan.die_with_parent = options.die_with_parent;
  plan.niceness = options.niceness;
  return plan;
}

// The child's ends of its three standard streams (-1: /dev/null).
struct ChildStreams {
  int in = -1, out = -1, err = -1;
};

// A missing working folder fails the same way as a missing program; name whichever is at fault.
[[noreturn]] void throw_spawn_error(int err, const std::vector<std::string>& argv, const SpawnOptions& options) {
  std::string what = argv[0];
  if (options.cwd && err == ENOENT && !std::filesystem::is_directory(*options.cwd)) what = options.cwd->string();
  throw_start_error(err, what);
}

pid_t spawn_posix(const ExecPlan& plan, const ChildStreams& s, const std::vector<std::string>& argv,
                  const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto map_stream = [&](int from, int to, int flags) {
    if (from >= 0) posix_spawn_file_actions_adddup2(&actions, from, to);
    else posix_spawn_file_actions_addopen(&actions, to, "/dev/null", flags, 0);
  };
  map_stream(s.in, 0, O_RDONLY);
  map_stream(s.out, 1, O_WRONLY);
  map_stream(s.err, 2, O_WRONLY);
  if (!plan.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, plan.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out can kill everything the child started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  sigemptyset(&default_signals);
  for (int sig : RESET_SIGNALS) sigaddset(&default_signals, sig);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, plan.program.c_str(), &actions, &attr, plan.argv.data(), plan.env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw_spawn_error(rc, argv, options);
  return pid;
}

// Forks from one thread that lives as long as the process: a child that asks for
// PR_SET_PDEATHSIG dies with the thread that forked it, so that thread must not be a request
// thread that may end first.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    static SpawnerThread* spawner = new SpawnerThread;  // never destroyed: its thread never ends
    return *spawner;
  }
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  SpawnerThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return !tasks_.empty(); });
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

[[noreturn]] void child_fail(int report_fd) {
  const int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const ExecPlan& plan, const ChildStreams& s, pid_t parent, int report_fd) {
  if (::setpgid(0, 0) != 0) child_fail(report_fd);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
    if (::getppid() != parent) ::_exit(127);  // the server died before the line above
  }
  if (plan.niceness != 0) {
    // Before exec, so every thread and child of the program starts at the lower priority. A
    // priority that can't be changed leaves the program at ours: slower polls, not a failure.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, std::clamp(current + plan.niceness, -20, 19));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : RESET_SIGNALS) ::sigaction(sig, &dfl, nullptr);
  const auto map_stream = [&](int from, int to, int flags) {
    if (from < 0) from = ::open("/dev/null", flags | O_CLOEXEC);
    if (from < 0 || ::dup2(from, to) < 0) child_fail(report_fd);
  };
  map_stream(s.in, 0, O_RDONLY);
  map_stream(s.out, 1, O_WRONLY);
  map_stream(s.err, 2, O_WRONLY);
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) child_fail(report_fd);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.env);
  child_fail(report_fd);
}

pid_t spawn_forked(const ExecPlan& plan, const ChildStreams& s, const std::vector<std::string>& argv,
                   const SpawnOptions& options) {
  Pipe report;
  report.open();
  const pid_t parent = ::getpid();
  const pid_t pid = SpawnerThread::instance().run([&] {
    const pid_t forked = ::fork();
    // The child is a copy of the spawner thread alone; it never returns from here.
    if (forked == 0) exec_child(plan, s, parent, report.write.fd);
    return forked < 0 ? -errno : forked;  // errno belongs to the spawner thread
  });
  if (pid < 0) throw_start_error(-pid, argv[0]);
  report.write.reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report.read.fd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw_spawn_error(err, argv, options);
  }
  return pid;
}

// ---------------------------------------------------------------------------------------------
// Pumping the output of a running child

// One captured stream: bounded bytes, and lines as they arrive.
class OutputSink {
 public:
  OutputSink(std::size_t limit, const OutputLineHandler& on_line) : limit_(limit), on_line_(on_line) {}
  void append(const char* data, std::size_t size) {
    if (on_line_) splitter_.feed(std::string_view(data, size), on_line_);
    bytes_.append(data, size);
    // Trim in batches so the cost stays linear in what was read.
    if (limit_ != 0 && bytes_.size() > 2 * limit_) bytes_.erase(0, bytes_.size() - limit_);
  }
  std::string finish(bool universal_newlines, bool raw) {
    if (on_line_) splitter_.finish(on_line_);
    if (limit_ != 0 && bytes_.size() > limit_) bytes_.erase(0, bytes_.size() - limit_);
    if (raw) return std::move(bytes_);
    std::string out = text::sanitize_utf8(bytes_);
    return universal_newlines ? text::normalize_line_ends(out) : out;
  }

 private:
  std::string bytes_;
  std::size_t limit_;
  const OutputLineHandler& on_line_;
  LineSplitter splitter_;
};

// Reads what is available; returns false at end of file or on a read error.
bool drain(int fd, OutputSink& sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Writes `data` from `offset` on; without `block`, returns once the pipe is full. False when
// the child no longer reads.
bool write_pipe(int fd, std::string_view data, std::size_t& offset, bool block) {
  return without_sigpipe([&] {
    while (offset < data.size()) {
      const ssize_t n = ::write(fd, data.data() + offset, data.size() - offset);
      if (n > 0) {
        offset += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!block) return true;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    return true;
  });
}

int poll_timeout_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

struct Pumped {
  bool timed_out = false;
  int exit_code = 0;
};

// Reads both outputs (and feeds stdin) until the child has ended and its pipes are closed, or
// until the deadline, when the whole group is killed. Pipes still held open by a grandchild
// are read for at most `grace` after the end.
Pumped pump(ChildProcess& child, OutputSink& out, OutputSink& err, const std::string* input,
            Clock::time_point deadline, milliseconds grace) {
  int out_fd = child.stdout_fd(), err_fd = child.stderr_fd();
  int in_fd = input ? child.stdin_fd() : -1;
  std::size_t in_offset = 0;
  if (in_fd >= 0 && input->empty()) child.close_stdin(), in_fd = -1;
  std::optional<int> exited;
  std::optional<Clock::time_point> grace_end;
  Pumped result;

  for (;;) {
    if (!exited) exited = child.poll_exit();
    if (exited && !grace_end) {
      grace_end = Clock::now() + grace;
      if (in_fd >= 0) child.close_stdin(), in_fd = -1;
    }
    if (exited && out_fd < 0 && err_fd < 0) break;
    const auto now = Clock::now();
    if (!exited && now >= deadline) {
      result.timed_out = true;
      child.kill_group();
      exited = child.wait();
      grace_end = Clock::now() + grace;
      deadline = *grace_end;
      if (in_fd >= 0) child.close_stdin(), in_fd = -1;
      continue;
    }
    if (grace_end && now >= *grace_end) break;

    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0) out_i = static_cast<int>(n), fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) err_i = static_cast<int>(n), fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) in_i = static_cast<int>(n), fds[n++] = {in_fd, POLLOUT, 0};
    const bool watch_exit = !exited && child.exit_fd() >= 0;
    if (watch_exit) fds[n++] = {child.exit_fd(), POLLIN, 0};
    int wait_ms = poll_timeout_ms(grace_end ? *grace_end : deadline);
    // Without a pidfd, an exit is only seen by asking; ask often once the pipes are closed.
    if (!exited && !watch_exit && out_fd < 0 && err_fd < 0) wait_ms = std::min(wait_ms, 2);
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_i >= 0 && fds[out_i].revents != 0 && !drain(out_fd, out)) child.close_stdout(), out_fd = -1;
    if (err_i >= 0 && fds[err_i].revents != 0 && !drain(err_fd, err)) child.close_stderr(), err_fd = -1;
    if (in_i >= 0 && fds[in_i].revents != 0 &&
        (!write_pipe(in_fd, *input, in_offset, false) || in_offset >= input->size()))
      child.close_stdin(), in_fd = -1;
  }
  result.exit_code = exited ? *exited : child.wait();
  return result;
}

std::string command_text(const std::vector<std::string>& command) {
  std::string out = "[";
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i) out += ", ";
    out += "'" + command[i] + "'";
  }
  return out + "]";
}

std::string seconds_text(milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void LineSplitter::feed(std::string_view bytes, const OutputLineHandler& on_line) {
  for (char c : bytes) {
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    if (c == '\n' || c == '\r') {
      on_line(partial_);
      partial_.clear();
      continue;
    }
    partial_.push_back(c);
    if (partial_.size() >= max_line_) {
      on_line(partial_);
      partial_.clear();
    }
  }
}

void LineSplitter::finish(const OutputLineHandler& on_line) {
  if (!partial_.empty()) on_line(partial_);
  partial_.clear();
  after_cr_ = false;
}

// ---------------------------------------------------------------------------------------------
// ChildProcess

namespace {

// The process groups of the children that run now, so a stop can end them all.
struct LiveChildren {
  std::mutex mutex;
  std::set<pid_t> groups;
  bool stopped = false;
};

LiveChildren& live_children() {
  static LiveChildren* children = new LiveChildren;  // used until the process ends
  return *children;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    if (live.stopped) throw_start_error(ECANCELED, argv.empty() ? "" : argv[0]);
  }
  ExecPlan plan = make_plan(argv, options);
  Pipe in, out, err;
  if (options.pipe_stdin) in.open();
  if (options.pipe_stdout) out.open();
  if (options.pipe_stderr) err.open();
  ChildStreams streams{in.read.fd, options.pipe_stdout ? out.write.fd : options.stdout_fd,
                       options.pipe_stderr ? err.write.fd : options.stderr_fd};
  // posix_spawn has no hook for the child's death signal or its priority.
  const bool forked = options.die_with_parent || options.niceness != 0;
  const pid_t pid = forked ? spawn_forked(plan, streams, argv, options) : spawn_posix(plan, streams, argv, options);
  std::unique_ptr<ChildProcess> child(new ChildProcess);
  child->pid_ = pid;
  {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    live.groups.insert(pid);
    // Started while a stop killed the others: this one goes too.
    if (live.stopped) ::kill(-pid, SIGKILL);
  }
  child->stdin_fd_ = in.write.release();
  child->stdout_fd_ = out.read.release();
  child->stderr_fd_ = err.read.release();
  child->exit_fd_ = open_pidfd(pid);
  return child;
}

ChildProcess::~ChildProcess() {
  if (!exit_code_) {
    kill_group();
    reap(true);
  }
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_, exit_fd_})
    if (fd >= 0) ::close(fd);
}

bool ChildProcess::write_stdin(std::string_view data) {
  if (stdin_fd_ < 0) return false;
  std::size_t offset = 0;
  return write_pipe(stdin_fd_, data, offset, true);
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}
void ChildProcess::close_stdout() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
}
void ChildProcess::close_stderr() {
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  stderr_fd_ = -1;
}


std::optional<int> ChildProcess::reap(bool block) {
  std::lock_guard lock(mutex_);
  if (exit_code_) return exit_code_;
  for (;;) {
    // The child stays a zombie, its number reserved, until what it started is killed too: a
    // program a model library ran must not outlive its runner.
    siginfo_t info{};
    const int w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (w == 0 && info.si_pid == 0) break;  // still running
    if (w != 0 && errno == EINTR) continue;
    if (w == 0) ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = w == 0 ? wait_status_to_code(status) : 0;  // 0: nothing left to wait for
    break;
  }
  if (exit_code_) {
    LiveChildren& live = live_children();
    std::lock_guard registry(live.mutex);
    live.groups.erase(pid_);
  }
  return exit_code_;
}

void ChildProcess::stop_all() {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  live.stopped = true;
  for (pid_t group : live.groups) ::kill(-group, SIGKILL);
}

std::optional<int> ChildProcess::poll_exit() { return reap(false); }
int ChildProcess::wait() { return *reap(true); }

void ChildProcess::kill_group() {
  std::lock_guard lock(mutex_);
  // Once reaped, the number may belong to someone else.
  if (exit_code_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

// ---------------------------------------------------------------------------------------------

ProcessTimeoutError::ProcessTimeoutError(std::vector<std::string> command, milliseconds timeout,
                                         std::string stdout_text, std::string stderr_text)
    : std::runtime_error("Command '" + command_text(command) + "' timed out after " + seconds_text(timeout) +
                         " seconds"),
      command_(std::move(command)),
      timeout_(timeout),
      stdout_(std::move(stdout_text)),
      stderr_(std::move(stderr_text)) {}

std::optional<std::filesystem::path> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto found = search_path(name, current_path_var());
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  SpawnOptions spawn_options;
  spawn_options.cwd = options.cwd;
  spawn_options.env = options.env;
  spawn_options.pipe_stdin = options.stdin_text.has_value();
  spawn_options.niceness = options.niceness;
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::spawn(argv, spawn_options);
  } catch (const ProcessStartError& e) {
    ProcessResult failed;
    failed.exit_code = 127;
    failed.start_errno = e.error_number();
    failed.stderr_text = e.what();
    return failed;
  }
  for (int fd : {child->stdin_fd(), child->stdout_fd(), child->stderr_fd()})
    if (fd >= 0) set_nonblocking(fd);

  OutputSink out(options.output_limit, options.on_stdout_line);
  OutputSink err(options.output_limit, options.on_stderr_line);
  const Pumped pumped = pump(*child, out, err, options.stdin_text ? &*options.stdin_text : nullptr,
                             Clock::now() + options.timeout, options.pipe_grace);
  ProcessResult result;
  result.exit_code = pumped.timed_out ? 124 : pumped.exit_code;
  result.stdout_text = out.finish(options.universal_newlines, options.raw_output);
  result.stderr_text = err.finish(options.universal_newlines, options.raw_output);
  return result;
}

ProcessRunner default_process_runner() {
  return [](const std::vector<std::string>& argv, const ProcessOptions& options) { return run_process(argv, options); };
}

ProcessResult run_with(const ProcessRunner& runner, const std::vector<std::string>& argv,
                       const ProcessOptions& options) {
  return runner ? runner(argv, options) : run_process(argv, options);
}

ProcessResult run_checked(const ProcessRunner& runner, const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
  ProcessResult result = run_with(runner, argv, options);
  if (!result.started()) throw ProcessStartError(result.start_errno, result.stderr_text);
  if (result.timed_out())
    throw ProcessTimeoutError(argv, options.timeout, std::move(result.stdout_text), std::move(result.stderr_text));
  return result;
}

}  // namespace tavirel_api
