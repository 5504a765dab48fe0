#include "tavirel_api/core/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

using Clock = std::chrono::steady_clock;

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

ProcessResult start_failure(int err, const std::string& what) {
  ProcessResult r;
  r.exit_code = 127;
  r.start_errno = err;
  r.stderr_text = start_error_text(err, what);
  return r;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  bool open() {
    int fds[2];
    // Close-on-exec so children spawned concurrently by other threads never inherit our ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.fd = fds[0];
    write.fd = fds[1];
    return true;
  }
};

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is available; returns false at end of file or on a read error.
bool drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Writes to the child's stdin without letting a closed pipe raise SIGPIPE in this process.
// Returns false when the child no longer reads.
bool feed(int fd, const std::string& data, std::size_t& offset) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool ok = true;
  while (offset < data.size()) {
    const ssize_t n = ::write(fd, data.data() + offset, data.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ok = false;
    break;
  }
  if (!ok && !was_pending) {
    // Swallow the SIGPIPE this thread just raised.
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

int wait_status_to_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void wait_blocking(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::filesystem::path> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto found = search_path(name, current_path_var());
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return start_failure(ENOENT, argv.empty() ? "" : argv[0]);

  // Look the program up on the PATH the child will have, as a replaced environment may set its own.
  std::string path_var = current_path_var();
  if (options.env) {
    auto it = options.env->find("PATH");
    if (it != options.env->end()) path_var = it->second;
  }
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = search_path(program, path_var);
    if (!found) return start_failure(ENOENT, argv[0]);
    program = *found;
  }

  Pipe in, out, err;
  if ((options.stdin_text && !in.open()) || !out.open() || !err.open()) return start_failure(errno, argv[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_text)
    posix_spawn_file_actions_adddup2(&actions, in.read.fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.fd, 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out can kill everything the child started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  sigemptyset(&default_signals);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&default_signals, sig);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> c_env;
  char** envp = environ;
  if (options.env) {
    for (const auto& [k, v] : *options.env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) c_env.push_back(s.data());
    c_env.push_back(nullptr);
    envp = c_env.data();
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, c_argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // A missing working folder fails the same way; name whichever is at fault.
    std::string what = argv[0];
    if (options.cwd && rc == ENOENT && !std::filesystem::is_directory(*options.cwd)) what = options.cwd->string();
    return start_failure(rc, what);
  }

  in.read.reset();
  out.write.reset();
  err.write.reset();
  set_nonblocking(out.read.fd);
  set_nonblocking(err.read.fd);
  std::size_t stdin_offset = 0;
  if (options.stdin_text) {
    set_nonblocking(in.write.fd);
    if (options.stdin_text->empty()) in.write.reset();
  }

  const auto deadline = Clock::now() + options.timeout;
  std::string out_bytes, err_bytes;
  bool timed_out = false;
  int status = 0;
  bool reaped = false;

  while (out.read.fd >= 0 || err.read.fd >= 0 || in.write.fd >= 0) {
    const auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.read.fd >= 0) out_i = static_cast<int>(n), fds[n++] = {out.read.fd, POLLIN, 0};
    if (err.read.fd >= 0) err_i = static_cast<int>(n), fds[n++] = {err.read.fd, POLLIN, 0};
    if (in.write.fd >= 0) in_i = static_cast<int>(n), fds[n++] = {in.write.fd, POLLOUT, 0};
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_i >= 0 && fds[out_i].revents != 0 && !drain(out.read.fd, out_bytes)) out.read.reset();
    if (err_i >= 0 && fds[err_i].revents != 0 && !drain(err.read.fd, err_bytes)) err.read.reset();
    if (in_i >= 0 && fds[in_i].revents != 0) {
      if (!feed(in.write.fd, *options.stdin_text, stdin_offset) || stdin_offset >= options.stdin_text->size())
        in.write.reset();
    }
  }

  // Both outputs closed: wait for the exit itself, still within the deadline.
  while (!timed_out) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      reaped = true;  // nothing left to wait for
      status = 0;
      break;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(2000);
  }

  ProcessResult result;
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait_blocking(pid, &status);
    // Keep what was written before the kill.
    if (out.read.fd >= 0) drain(out.read.fd, out_bytes);
    if (err.read.fd >= 0) drain(err.read.fd, err_bytes);
    result.exit_code = 124;
  } else {
    if (!reaped) wait_blocking(pid, &status);
    result.exit_code = wait_status_to_code(status);
  }
  result.stdout_text = text::sanitize_utf8(out_bytes);
  result.stderr_text = text::sanitize_utf8(err_bytes);
  return result;
}

ProcessRunner default_process_runner() {
  return [](const std::vector<std::string>& argv, const ProcessOptions& options) { return run_process(argv, options); };
}

}  // namespace tavirel_api
