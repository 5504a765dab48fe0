/*
 * Keeps one long-lived worker process per voice engine and serves each request by writing one JSON
 * line with the request file's path to the worker's stdin, then reading JSON reply lines from its
 * stdout. Each started Worker owns its child process, its log descriptor and a reader thread that
 * splits stdout into trimmed lines and queues them under a mutex. run() takes lines with bounded
 * waits, passes progress lines to the callback and returns on the first other line. A worker that
 * exits, closes its output, times out or sends a line that is not a JSON object is shut down and
 * forgotten, though engines with recovers_outputs may first turn complete output files into a
 * success; VoiceWorkerPool keeps one client per engine.
 */
#include "tavirel_api/voice/voice_worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace tavirel_api {
namespace {

// A reply line longer than this is no reply of a worker.
constexpr std::size_t MAX_REPLY_LINE = 8 << 20;
// How long a worker that closed its output mid-request is given to exit by itself.
constexpr milliseconds EXIT_GRACE{500};

#ifdef _WIN32
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

// {"request_path": "..."} with every non-ASCII character escaped, as the workers read it.
std::string request_line(const fs::path& request_path) {
  // Only the path crosses the pipe; the request body stays in the file, which
  // recover_completed_outputs_after_worker_exit also reads.
  return dump_classic(Json{{"request_path", request_path.string()}}) + std::string(LINE_END);
}

// A value in the text form a worker's reply means by it.
std::string reply_text(const Json& value) {
  // Booleans become "True"/"False", floats go through format_float, and integers, arrays, objects
  // and null go through dump_classic.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return format_float(value.get<double>());
  return dump_classic(value);
}

// A progress percent: whole numbers as they are, fractions cut toward zero, numeric texts read.
int reply_percent(const Json& value) {
  // Traces: 42.9 gives 42, -3.7 gives -3, true gives 1, and a string gives whatever parse_int
  // reads from it.
  std::optional<double> number;
  if (value.is_boolean()) number = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_number()) number = std::trunc(value.get<double>());
  else if (value.is_string()) {
    // A string parse_int rejects leaves number empty, so it reaches the throw below.
    if (const auto parsed = parse_int(value.get_ref<const std::string&>())) number = static_cast<double>(*parsed);
  }
  // The range check keeps static_cast<int> from overflowing: 3e9, for example, throws instead of
  // wrapping.
  if (!number || !std::isfinite(*number) || std::fabs(*number) > std::numeric_limits<int>::max())
    throw std::runtime_error("worker progress is not a whole number: " + dump_compact(value));
  return static_cast<int>(*number);
}

// Points into object, so the result is valid only while object lives; nullptr when the key is
// absent.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A read or parse failure, or a value that is not an object, comes back as nullopt, so recovery
// never throws from here.
std::optional<Json> read_json_object(const fs::path& path) {
  try {
    Json value = read_json_file(path);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// stat follows symlinks; missing paths, directories and zero-length files all fail.
bool non_empty_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One started worker: its process, its log, and its own reply queue fed by its own reader
// thread. A later worker never sees a line of this one.

struct VoiceWorkerClient::Worker {
  // line: a line was taken; closed: the reader has ended and the queue is empty; idle: the wait
  // ran out with nothing queued.
  enum class Wait { line, closed, idle };

  std::unique_ptr<ChildProcess> child;
  int log_fd = -1;
  // Writing a byte to wake_write makes the reader's poll return, so the reader can end even while
  // the worker keeps its stdout open.
  int wake_read = -1, wake_write = -1;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> lines;
  // Set once by the reader after its last publish; guarded by mutex like lines.
  bool closed = false;
  std::thread reader;
  // Makes shutdown run once, whether it comes from stop, stop_worker or the destructor.
  std::once_flag shut;

  Worker(std::unique_ptr<ChildProcess> process, int log, std::string_view thread_name) : child(std::move(process)), log_fd(log) {
    int fds[2];
    // The pipe exists before the reader starts, because the reader polls wake_read from its first
    // iteration.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    wake_read = fds[0];
    wake_write = fds[1];
    // Linux thread names hold at most 15 characters plus the terminator, hence the cut.
    reader = std::thread([this, name = std::string(thread_name.substr(0, 15))] {
      pthread_setname_np(pthread_self(), name.c_str());
      read_lines();
    });
  }
  ~Worker() {
    // shutdown joins the reader first, so no descriptor it polls is closed under it.
    shutdown();
    for (int fd : {log_fd, wake_read, wake_write})
      if (fd >= 0) ::close(fd);
  }

  // Kills the worker's process group, ends the reader and reaps the worker; once.
  void shutdown() {
    std::call_once(shut, [this] {
      // The kill comes first so the worker stops writing; the wake byte below then unblocks a
      // reader waiting in poll.
      child->kill_group();
      const char wake = 1;
      ssize_t ignored = ::write(wake_write, &wake, 1);
      (void)ignored;
      // Joined before wait, so the reader is done with the child's stdout before the child is
      // reaped.
      if (reader.joinable()) reader.join();
      child->wait();
    });
  }

  void read_lines() {
    // Each line is sanitized to UTF-8 and trimmed, and blank lines are dropped.
    LineSplitter splitter(MAX_REPLY_LINE);
    std::vector<std::string> batch;
    const OutputLineHandler collect = [&batch](std::string_view line) {
      std::string stripped = text::trim(text::sanitize_utf8(line));
      if (!stripped.empty()) batch.push_back(std::move(stripped));
    };
    // Appends a read's lines under one lock and notifies once, so next() receives them in arrival
    // order.
    const auto publish = [&] {
      if (batch.empty()) return;
      {
        std::lock_guard lock(mutex);
        for (auto& l : batch) lines.push_back(std::move(l));
      }
      batch.clear();
      cv.notify_all();
    };
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {wake_read, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake byte wins over pending output: after shutdown the loop ends even if stdout still
      // has data.
      if (fds[1].revents != 0) break;
      const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero means the worker closed its output; any other read error also ends reading.
      if (n <= 0) break;
      // Lines that came in one read are published together.
      splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), collect);
      publish();
    }
    // finish flushes a last line that had no newline; closed is set only after that publish, so no
    // line is lost behind the closed state.
    splitter.finish(collect);
    publish();
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }

  Wait next(std::string& line, milliseconds wait) {
    std::unique_lock lock(mutex);
    // A queued line is returned ahead of closed, so lines published just before the end still
    // reach run().
    cv.wait_for(lock, wait, [this] { return !lines.empty() || closed; });
    if (!lines.empty()) {
      line = std::move(lines.front());
      lines.pop_front();
      return Wait::line;
    }
    return closed ? Wait::closed : Wait::idle;
  }

  void clear() {
    std::lock_guard lock(mutex);
    lines.clear();
  }

  // The exit code, waiting a moment for a worker that is on its way out.
  std::optional<int> exit_code_soon() {
    // Polls for an exit code for up to EXIT_GRACE, blocking on the exit descriptor for the time
    // left when there is one, otherwise in 10 ms sleeps; nullopt if the worker is still alive
    // afterwards.
    const auto until = Clock::now() + EXIT_GRACE;
    for (;;) {
      if (auto code = child->poll_exit()) return code;
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      if (child->exit_fd() >= 0) {
        pollfd p{child->exit_fd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
      } else {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------

VoiceWorkerClient::VoiceWorkerClient(const VoiceEngineTraits& traits, std::shared_ptr<const Settings> settings)
    : traits_(traits), settings_(std::move(settings)) {
  // ensure_process dereferences the stored settings whenever it starts a worker.
  if (!settings_) throw std::invalid_argument("a worker client needs settings");
}

VoiceWorkerClient::~VoiceWorkerClient() { stop(); }

IndexTTS2WorkerClient::IndexTTS2WorkerClient(std::shared_ptr<const Settings> settings)
    : VoiceWorkerClient(voice_engine_traits(VoiceEngine::index_tts2), std::move(settings)) {}
IndexTTS1WorkerClient::IndexTTS1WorkerClient(std::shared_ptr<const Settings> settings)
    : VoiceWorkerClient(voice_engine_traits(VoiceEngine::index_tts1), std::move(settings)) {}
CosyVoice3WorkerClient::CosyVoice3WorkerClient(std::shared_ptr<const Settings> settings)
    : VoiceWorkerClient(voice_engine_traits(VoiceEngine::cosyvoice3), std::move(settings)) {}

void VoiceWorkerClient::set_settings(std::shared_ptr<const Settings> settings) {
  std::lock_guard lock(state_mutex_);
  settings_ = std::move(settings);
}

std::shared_ptr<const Settings> VoiceWorkerClient::settings() const {
  std::lock_guard lock(state_mutex_);
  return settings_;
}

std::optional<pid_t> VoiceWorkerClient::worker_pid() const {
  std::lock_guard lock(state_mutex_);
  // A worker whose process has exited reports no pid, even before it is forgotten.
  if (!worker_ || worker_->child->poll_exit()) return std::nullopt;
  return worker_->child->pid();
}

void VoiceWorkerClient::stop() {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(state_mutex_);
    // Shutdown runs outside the lock because it joins a thread and reaps a process. A run in
    // flight keeps its own pointer, sees the queue closed and ends through worker_ended, where the
    // once_flag makes the second shutdown a no-op.
    worker = std::move(worker_);
  }
  if (worker) worker->shutdown();
}

void VoiceWorkerClient::stop_worker(const std::shared_ptr<Worker>& worker) {
  {
    std::lock_guard lock(state_mutex_);
    // Forgets the worker only if it is still the current one, so a worker started meanwhile
    // survives.
    if (worker_ == worker) worker_.reset();
  }
  worker->shutdown();
}

std::shared_ptr<VoiceWorkerClient::Worker> VoiceWorkerClient::ensure_process() {
  std::shared_ptr<const Settings> settings;
  {
    std::lock_guard lock(state_mutex_);
    // A living worker is reused; the settings are copied under the lock so a concurrent
    // set_settings cannot change them mid-start.
    if (worker_ && !worker_->child->poll_exit()) return worker_;
    settings = settings_;
  }
  stop();  // forgets a worker that ended by itself, and closes its log

  // The log is logs_dir/runtime/worker_log_name, opened in append mode so every restart adds to
  // the same file; only stderr goes there, because stdout is the reply channel.
  const fs::path log_dir = settings->logs_dir / "runtime";
  fs::create_directories(log_dir);
  const fs::path log_path = log_dir / traits_.worker_log_name;
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + log_path.string());

  SpawnOptions options;
  options.cwd = settings->project_root;
  options.env = voice_runner_env(traits_, *settings);
  options.pipe_stdin = true;
  options.pipe_stderr = false;
  options.stderr_fd = log_fd;
  options.die_with_parent = true;
  options.niceness = LONG_WORK_NICENESS;
  std::unique_ptr<ChildProcess> child;
  try {
    // traits_.python is a pointer to a Settings member that selects this engine's interpreter
    // path, run with -m and the worker module.
    child = ChildProcess::spawn({(settings.get()->*traits_.python).string(), "-m", std::string(traits_.worker_module)},
                                options);
  } catch (const ProcessStartError& e) {
    ::close(log_fd);
    traits_.raise_worker_unavailable(e.what());
  }
  // The Worker takes over the child and the log descriptor, and its reader thread starts here,
  // before worker_ is published.
  auto worker = std::make_shared<Worker>(std::move(child), log_fd, traits_.worker_thread_name);
  std::lock_guard lock(state_mutex_);
  worker_ = worker;
  return worker;
}

ProcessResult VoiceWorkerClient::worker_ended(const std::shared_ptr<Worker>& worker, const fs::path& request_path) {
  // The grace period is only for an exit code to put in the message; the worker is shut down
  // either way.
  const std::optional<int> code = worker->exit_code_soon();
  stop_worker(worker);
  if (traits_.recovers_outputs) {
    if (auto recovered = recover_completed_outputs_after_worker_exit(request_path)) return *recovered;
  }
  const std::string name(traits_.name);
  // Both calls must throw, because the function has no return after them.
  if (code) traits_.raise_worker_unavailable(name + " worker exited unexpectedly with code " + std::to_string(*code));
  traits_.raise_worker_unavailable(name + " worker closed its output unexpectedly");
}

ProcessResult VoiceWorkerClient::run(const fs::path& request_path, std::int64_t timeout_seconds,
                                     const ProgressReporter& progress_callback) {
  // Held for the whole request, so requests on one client queue up; stop() does not take this lock
  // and can cut a request short.
  std::lock_guard run_lock(run_mutex_);
  const std::string name(traits_.name);
  const std::shared_ptr<Worker> worker = ensure_process();
  // Whatever an earlier request left behind is no reply to this one.
  worker->clear();
  // A failed write means the worker has gone, so it is handled like an ended worker; the deadline
  // starts only after the request was sent.
  if (!worker->child->write_stdin(request_line(request_path))) return worker_ended(worker, request_path);
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);

  bool answered = false;
  try {
    for (;;) {
      // Waits are at least 1 ms and at most 1 s, so poll_exit runs at least once a second: with
      // 2.4 s left, the waits are 1000, 1000 and 400 ms.
      const auto remaining = std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
      std::string line;
      const Worker::Wait got = worker->next(line, std::min(milliseconds(1000), remaining));
      if (got == Worker::Wait::closed) return worker_ended(worker, request_path);
      if (got == Worker::Wait::idle) {
        // An exit is noticed even while the worker's output stays open.
        if (worker->child->poll_exit()) return worker_ended(worker, request_path);
        if (Clock::now() < deadline) continue;
        // The worker is stopped before the throw, so a late reply cannot be taken as the answer to
        // a later request.
        stop_worker(worker);
        traits_.raise_worker_unavailable(name + " worker timed out");
      }

      Json reply;
      try {
        reply = parse_json(line);
      } catch (const std::exception&) {
        reply = nullptr;
      }
      // A stray line cannot be told apart from a broken reply, so the worker is stopped and the
      // error shows the line's tail.
      if (!reply.is_object()) {
        stop_worker(worker);
        traits_.raise_worker_unavailable(name + " worker returned invalid JSON: " + text::tail_text(line));
      }

      const Json* type = member(reply, "type");
      if (type && type->is_string() && type->get_ref<const std::string&>() == "progress") {
        if (!progress_callback) continue;
        const Json* percent = member(reply, "progress");
        const Json* message = member(reply, "message");
        const Json* log_message = member(reply, "log_message");
        // An empty percent becomes 30, an empty message becomes "<name> running", and a null
        // log_message becomes nullopt: {"type":"progress","progress":0} calls back (30, "<name>
        // running", nullopt).
        progress_callback(percent && json_truthy(*percent) ? reply_percent(*percent) : 30,
                          message && json_truthy(*message) ? reply_text(*message) : name + " running",
                          log_message && !log_message->is_null() ? std::optional(reply_text(*log_message)) : std::nullopt);
        continue;
      }

      // Set before the final line is read further, so an exception from here on leaves a worker
      // that has finished its request running.
      answered = true;
      const Json* ok = member(reply, "ok");
      const Json* out = member(reply, "stdout");
      const std::string stdout_text = out && json_truthy(*out) ? reply_text(*out) : "";
      // A truthy ok gives exit code 0 with the reply's stdout text and an empty error.
      if (ok && json_truthy(*ok)) return ProcessResult{0, stdout_text, "", 0};
      if (traits_.recovers_outputs) {
        // A failed reply with complete outputs still counts as success, but the worker is stopped.
        if (auto recovered = recover_completed_outputs_after_worker_exit(request_path)) {
          stop_worker(worker);
          return *recovered;
        }
      }
      const Json* error = member(reply, "error");
      // Otherwise exit code 1 with the reply's error text, or "<name> worker failed"; the worker
      // stays up for the next request.
      return ProcessResult{1, stdout_text, error && json_truthy(*error) ? reply_text(*error) : name + " worker failed", 0};
    }
  } catch (...) {
    // A request that ended without its final line must not leave its reply for the next one.
    if (!answered) stop_worker(worker);
    throw;
  }
}

// ---------------------------------------------------------------------------------------------

std::optional<ProcessResult> recover_completed_outputs_after_worker_exit(const fs::path& request_path) {
  const std::optional<Json> request = read_json_object(request_path);
  if (!request) return std::nullopt;
  std::vector<fs::path> outputs;
  for (const char* key : {"output_wav_path", "output_lip16k_wav_path", "report_path"}) {
    const Json* value = member(*request, key);
    if (!value || !value->is_string()) return std::nullopt;
    outputs.emplace_back(value->get<std::string>());
  }
  for (const fs::path& p : outputs)
    if (!non_empty_regular_file(p)) return std::nullopt;
  // outputs[2] is report_path, the third key in the list above.
  const std::optional<Json> report = read_json_object(outputs[2]);
  if (!report) return std::nullopt;
  const Json* listed = member(*report, "outputs");
  if (!listed || !listed->is_array() || listed->empty()) return std::nullopt;
  return ProcessResult{0, "completed outputs recovered after worker exit", "", 0};
}

// ---------------------------------------------------------------------------------------------
// The pool

namespace {

std::shared_ptr<VoiceWorkerClient> new_client(VoiceEngine engine, std::shared_ptr<const Settings> settings) {
  // An engine value outside these cases falls through to the throw.
  switch (engine) {
    case VoiceEngine::index_tts2:
      return std::make_shared<IndexTTS2WorkerClient>(std::move(settings));
    case VoiceEngine::index_tts1:
      return std::make_shared<IndexTTS1WorkerClient>(std::move(settings));
    case VoiceEngine::cosyvoice3:
      return std::make_shared<CosyVoice3WorkerClient>(std::move(settings));
  }
  throw std::invalid_argument("unknown voice engine");
}

}  // namespace

VoiceWorkerPool::~VoiceWorkerPool() { stop_all(); }

std::shared_ptr<VoiceWorkerClient> VoiceWorkerPool::client(const VoiceEngineTraits& traits,
                                                           std::shared_ptr<const Settings> settings) {
  std::lock_guard lock(mutex_);
  // operator[] inserts an empty slot on first use, which the next line fills.
  auto& client = clients_[traits.engine];
  if (!client) client = new_client(traits.engine, std::move(settings));
  else client->set_settings(std::move(settings));
  return client;
}

void VoiceWorkerPool::stop(const VoiceEngineTraits& traits) {
  std::shared_ptr<VoiceWorkerClient> client;
  {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(traits.engine);
    if (it == clients_.end()) return;
    // Taken out of the map under the lock and stopped outside it, because stopping joins and
    // reaps; a later client() call makes a new client.
    client = std::move(it->second);
    clients_.erase(it);
  }
  if (client) client->stop();
}

void VoiceWorkerPool::stop_all() {
  // An engine with no client is skipped by stop's lookup.
  for (VoiceEngine engine : {VoiceEngine::index_tts2, VoiceEngine::index_tts1, VoiceEngine::cosyvoice3})
    stop(voice_engine_traits(engine));
}

}  // namespace tavirel_api
