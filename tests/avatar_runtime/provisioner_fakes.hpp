/*
 * Stands in for every outside collaborator of DuixRuntimeProvisioner so its flows run without real
 * commands, processes, threads or waiting. ProvisionerFixture::options wires the fakes into the
 * provisioner's options. FakeCommands records each command line and answers it by rule, FakeStatus
 * answers full and API-only readiness reads, FakeLauncher hands out FakeProcess handles, and
 * FakeTimers captures idle-reclaim callbacks for tests to fire by hand. Time moves only when the
 * provisioner calls the injected sleep. Tests then judge a flow by the recorded command kinds, the
 * state JSON and the runtime log messages, and use_settings must run before package() or
 * write_package because both read the current settings.
 */
#pragma once
// Fakes for the provisioner's collaborators (commands, status reports, the engine process, idle
// timers, clock and memory probe) and a fixture that lays out a runtime package.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/process_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/avatar_runtime/engine_commands.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/json.hpp"

namespace tavirel_test {

using tavirel_api::CommandResult;
using tavirel_api::DuixRuntimeCheck;
using tavirel_api::DuixRuntimeStatusResponse;
using tavirel_api::Json;
using tavirel_api::RuntimeCheckStatus;

// Records every command; the most recently added rule whose needle occurs in the command line
// (arguments joined by blanks, unquoted) answers it, else exit 0 with no output.
class FakeCommands {
 public:
  // One recorded invocation; line is args joined with single blanks, e.g.
  // {"wsl.exe","--unregister","Tavirel-Duix"} gives "wsl.exe --unregister Tavirel-Duix", and every
  // needle lookup searches it.
  struct Call {
    std::vector<std::string> args;
    std::int64_t timeout = 0;
    std::filesystem::path cwd;
    std::string line;
  };
  using Answer = std::function<CommandResult(const Call&)>;

  // The result is captured by value, so every call that matches gets the same answer.
  void on(std::string needle, CommandResult result) {
    on(std::move(needle), [result](const Call&) { return result; });
  }
  // Rules are appended and executor searches them newest first, so a rule added by a test shadows
  // an older one with an overlapping needle, such as the extractor rule from SetUp.
  void on(std::string needle, Answer answer) {
    std::lock_guard lock(mutex_);
    rules_.emplace_back(std::move(needle), std::move(answer));
  }
  // Answers in turn, the last one for every later call.
  void on_sequence(std::string needle, std::vector<CommandResult> results) {
    // The queue sits behind a shared_ptr so every copy of the std::function pops the same queue;
    // results {a, b} answer a, then b, then b again for each later call.
    auto left = std::make_shared<std::deque<CommandResult>>(results.begin(), results.end());
    on(std::move(needle), [left](const Call&) {
      CommandResult r = left->front();
      if (left->size() > 1) left->pop_front();
      return r;
    });
  }

  // The lambda captures this, so the FakeCommands must outlive every provisioner holding the
  // executor; it may be called from prewarm or timer threads, hence the mutex.
  tavirel_api::CommandExecutor executor() {
    return [this](const std::vector<std::string>& args, std::int64_t timeout, const std::filesystem::path& cwd) {
      Call call{args, timeout, cwd, {}};
      // No separator goes before the first argument, so the line never starts with a blank.
      for (const auto& a : args) call.line += (call.line.empty() ? "" : " ") + a;
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        // The call is recorded and the rule chosen under the lock, but the answer runs after the
        // lock is released, so a slow or blocking answer does not stall commands on other threads.
        calls_.push_back(call);
        for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
          if (call.line.find(it->first) != std::string::npos) {
            answer = it->second;
            break;
          }
      }
      // An empty answer means no rule matched and a default-constructed CommandResult is returned.
      return answer ? answer(call) : CommandResult{};
    };
  }

  // Returns a copy taken under the lock, so callers can iterate while other threads keep
  // recording.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Uses the same plain substring test as the rules, so a needle may match in the middle of a
  // line.
  std::vector<Call> calls_with(const std::string& needle) const {
    std::vector<Call> out;
    for (const auto& c : calls())
      if (c.line.find(needle) != std::string::npos) out.push_back(c);
    return out;
  }
  std::size_t count(const std::string& needle) const { return calls_with(needle).size(); }
  // A short name per command, in order: what the flow did.
  std::vector<std::string> kinds() const;
  // Forgets recorded calls only; the rules stay in force for the rest of the test.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, Answer>> rules_;
};

// A short name for a command line the provisioner runs.
inline std::string command_kind(const std::string& line) {
  // The first entry whose needle occurs in the line wins, so order settles lines that match
  // several; a line with both "-Command" and "prepare-host.ps1" is named "elevated".
  const std::pair<const char*, const char*> kinds[] = {
      {"docker load -i", "load"},
      {"docker image inspect", "image-exists"},
      {"docker rm -f", "rm"},
      {"nvidia-smi", "gpu"},
      {"systemctl start docker", "docker-start"},
      {"wsl.exe -l -v", "list"},
      {"--import", "import"},
      {"--unregister", "unregister"},
      {"--terminate", "terminate"},
      {"bash -lc true", "probe"},
      {"msiexec.exe", "msiexec"},
      {"-Command", "elevated"},
      {"prepare-host.ps1", "prepare-host"},
      {" x -aoa", "extract"},
  };
  for (const auto& [needle, kind] : kinds)
    if (line.find(needle) != std::string::npos) return kind;
  // A line with no known needle comes back whole, so an unexpected command shows up verbatim when
  // kinds() is compared.
  return line;
}

inline std::vector<std::string> FakeCommands::kinds() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(command_kind(c.line));
  return out;
}

// The label is "Duix API" for duix_api and "<key> label" otherwise, e.g. "wsl2 label"; provisioner
// messages that quote labels show these texts.
inline DuixRuntimeCheck check(const std::string& key, RuntimeCheckStatus status, const std::string& message = "m") {
  DuixRuntimeCheck c;
  c.key = key;
  c.label = key == "duix_api" ? "Duix API" : key + " label";
  c.status = status;
  c.message = message;
  return c;
}

// A report with the given checks; ready when `ready`.
inline DuixRuntimeStatusResponse report(bool ready, std::vector<DuixRuntimeCheck> checks = {}) {
  // Service URL, distro, container and log path are fixed, whatever the settings say.
  DuixRuntimeStatusResponse r;
  r.ready = ready;
  r.status = ready ? tavirel_api::DuixRuntimeStatus::ready : tavirel_api::DuixRuntimeStatus::not_ready;
  r.service_url = "http://127.0.0.1:8383";
  r.distro_name = "Tavirel-Duix";
  r.container_name = "tavirel-duix-avatar";
  r.log_path = "/logs/runtime/duix-runtime.log";
  r.checks = std::move(checks);
  return r;
}

// All seven checks "ok" but the ones named.
inline DuixRuntimeStatusResponse full_report(bool ready, const std::map<std::string, RuntimeCheckStatus>& failing = {}) {
  std::vector<DuixRuntimeCheck> checks;
  // The seven keys in this fixed order; a named key takes its given status and the message "<key>
  // is down", e.g. {"wsl2", warning} gives "wsl2 is down".
  for (const char* key : {"windows_platform", "wsl2", "wsl_distro", "docker_engine", "wsl_gpu", "duix_container", "duix_api"}) {
    auto f = failing.find(key);
    checks.push_back(check(key, f == failing.end() ? RuntimeCheckStatus::ok : f->second,
                           f == failing.end() ? "ok" : std::string(key) + " is down"));
  }
  return report(ready, std::move(checks));
}

class FakeStatus final : public tavirel_api::DuixRuntimeStatusSource {
 public:
  // By default a full read says not ready with duix_api missing and the API probe finds no answer;
  // tests replace either function.
  std::function<DuixRuntimeStatusResponse()> full = [] { return full_report(false, {{"duix_api", RuntimeCheckStatus::missing}}); };
  std::function<DuixRuntimeStatusResponse()> api = [] {
    return report(false, {check("duix_api", RuntimeCheckStatus::missing, "no answer")});
  };
  // Atomic because reads also come from prewarm and timer threads.
  std::atomic<int> full_calls{0}, api_calls{0};

  DuixRuntimeStatusResponse status() override {
    ++full_calls;
    return full();
  }
  DuixRuntimeStatusResponse api_status() override {
    ++api_calls;
    return api();
  }
  // Not ready for the first `not_ready_reads` full reads, ready afterwards.
  void ready_after(int not_ready_reads) {
    // The counter is shared by copies of full; ready_after(2): the first read sees 2 (left 1), the
    // second sees 1 (left 0), and the third sees 0 and reports ready.
    auto left = std::make_shared<std::atomic<int>>(not_ready_reads);
    full = [left] {
      if ((*left)-- > 0) return full_report(false, {{"duix_api", RuntimeCheckStatus::missing}});
      return full_report(true);
    };
  }
};

class FakeProcess final : public tavirel_api::ManagedProcessHandle {
 public:
  // A set pid with no exit_code means the process is still running.
  std::optional<int> process_id = 4242;
  std::optional<int> exit_code;
  bool ends_on_terminate = true;
  bool killable = true;
  int terminated = 0, killed = 0;

  std::optional<int> pid() const override { return process_id; }
  std::optional<int> poll() override { return exit_code; }
  void terminate() override {
    ++terminated;
    // With ends_on_terminate false the process keeps running, so wait throws and the provisioner's
    // kill path can be tested.
    if (ends_on_terminate) exit_code = -15;
  }
  // The timeout argument is ignored; wait never blocks and throws at once while no exit code is
  // set.
  int wait(std::optional<double>) override {
    if (!exit_code) throw tavirel_api::ProcessWaitTimeout("still running after 5 seconds");
    return *exit_code;
  }
  bool has_kill() const override { return killable; }
  void kill() override {
    ++killed;
    // Kill always ends the process with -9, whatever killable says.
    exit_code = -9;
  }
};

struct FakeLauncher {
  struct Launch {
    std::vector<std::string> args;
    std::filesystem::path cwd, out, err;
    std::shared_ptr<FakeProcess> process;
  };
  std::vector<Launch> launches;
  // Replaceable so a test can hand out processes set up to refuse termination or to have no kill.
  std::function<std::shared_ptr<FakeProcess>()> make = [] { return std::make_shared<FakeProcess>(); };

  tavirel_api::ProcessLauncher launcher() {
    return [this](const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  const std::filesystem::path& out, const std::filesystem::path& err) {
      auto process = make();
      // Each launch is recorded with the process handed out, so a test can inspect or change that
      // process later.
      launches.push_back({args, cwd, out, err, process});
      return std::static_pointer_cast<tavirel_api::ManagedProcessHandle>(process);
    };
  }
};

// Keeps each timer's callback itself, as a timer's thread does (the timer object the provisioner
// holds does not), so a timer that never fires costs nothing beyond the test.
struct FakeTimers {
  // Never runs anything; cancel only records the request, and the callback lives in
  // FakeTimers::callbacks.
  struct Timer final : tavirel_api::OneShotTimer {
    double interval = 0;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };
  std::vector<std::shared_ptr<Timer>> timers;
  std::vector<std::function<void()>> callbacks;

  tavirel_api::TimerFactory factory() {
    // The timer and its callback are pushed together, so index i in timers and callbacks names the
    // same timer.
    return [this](double interval, std::function<void()> callback) {
      auto t = std::make_shared<Timer>();
      t->interval = interval;
      timers.push_back(t);
      callbacks.push_back(std::move(callback));
      return t;
    };
  }
  // Clearing also drops callbacks never fired, so their captured references go away and those
  // timers can no longer be fired.
  void clear() {
    timers.clear();
    callbacks.clear();
  }
  // Runs a timer's callback as its thread would, then forgets it (and what it held).
  void fire(std::size_t index) {
    // The slot is emptied before the call, so the callback and everything it captured are released
    // when it returns; firing the same index again calls an empty std::function, which throws
    // std::bad_function_call.
    auto callback = std::move(callbacks.at(index));
    callbacks.at(index) = nullptr;
    callback();
  }
};

// A temporary project with a Windows settings record, a runtime package and fakes for everything
// the provisioner reaches outside.
class ProvisionerFixture : public ::testing::Test {
 protected:
  TempDir root;
  std::shared_ptr<const tavirel_api::Settings> settings;
  FakeCommands commands;
  std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>();
  FakeLauncher launcher;
  FakeTimers timers;
  // The fake clock starts at 100 seconds and moves only through options().sleep.
  double clock = 100.0;
  // 16384 MB is the default memory the probe reports; tests raise it to reach the high-resource
  // policy.
  tavirel_api::MemoryMb memory = 16384;
  std::atomic<int> memory_probes{0};

  void SetUp() override {
    // Every test starts on the Windows platform; tests that call use_settings again must repeat
    // this key themselves.
    use_settings({{"TAVIREL_PLATFORM", "windows"}});
    // The extractor leaves the tar the archive holds where "-o" says.
    commands.on(" x -aoa", [](const FakeCommands::Call& call) {
      // The extractor's args[3] is "-o<dir>" and args[4] the archive; the fake writes the tar that
      // archive_tar_name gives for that archive into dir, so a later image load finds a file.
      const std::filesystem::path dir = call.args.at(3).substr(2);
      write_text(dir / tavirel_api::provisioning::archive_tar_name(call.args.at(4)), "tar");
      return CommandResult{0, "Everything is Ok", ""};
    });
  }

  // Already-made provisioners keep the settings they were built with; only later calls to make see
  // the new ones.
  void use_settings(const std::map<std::string, std::string>& extra) { settings = settings_in(root.path(), extra); }

  std::filesystem::path package() const { return settings->tools_dir / "duix" / "runtime"; }

  // A complete package: manifest, compressed archives, the extractor with its library, the host
  // script and both installers.
  void write_package(const Json& manifest = Json::object()) {
    write_text(package() / "manifest.json", tavirel_api::dump_indented(manifest));
    // The distro archive is named after the manifest's distro_name, "Tavirel-Duix" when absent,
    // e.g. "Tavirel-Duix-1.0.0.tar.zst".
    const std::string distro = manifest.value("distro_name", std::string("Tavirel-Duix"));
    write_text(package() / "archives/wsl" / (distro + "-1.0.0.tar.zst"), "distro");
    write_text(package() / "archives/images/0.1.0_sdk_slim.tar.zst", "image");
    write_text(package() / "bin/7z.exe", "7z");
    write_text(package() / "bin/7z.dll", "dll");
    write_text(package() / "scripts/prepare-host.ps1", "# host");
    write_text(package() / "installers/wsl/wsl.x64.msi", "msi");
    write_text(package() / "installers/wsl/wsl_update_x64.msi", "msi");
  }

  tavirel_api::DuixRuntimeProvisionerOptions options() {
    tavirel_api::DuixRuntimeProvisionerOptions o;
    o.runtime_manager = status;
    o.executor = commands.executor();
    o.process_launcher = launcher.launcher();
    // A 10-second wait polled every 2 seconds; with the fake clock this costs at most about five
    // reads and no real time.
    o.startup_wait_seconds = 10;
    o.startup_poll_interval_seconds = 2;
    o.memory_probe = [this] {
      ++memory_probes;
      return memory;
    };
    o.monotonic_clock = [this] { return clock; };
    // Sleeping advances the fake clock instead of blocking, so startup polling loops end after
    // their configured number of polls.
    o.sleep = [this](double s) { clock += s; };
    o.timer_factory = timers.factory();
    return o;
  }

  std::shared_ptr<tavirel_api::DuixRuntimeProvisioner> make(
      const std::function<void(tavirel_api::DuixRuntimeProvisionerOptions&)>& tweak = {}) {
    auto o = options();
    if (tweak) tweak(o);
    return std::make_shared<tavirel_api::DuixRuntimeProvisioner>(settings, std::move(o));
  }

  std::filesystem::path state_file() const { return settings->data_dir / "runtime-state/duix/status.json"; }
  Json state_json() const { return tavirel_api::parse_json(read_text(state_file())); }
  std::string runtime_log() const {
    const auto path = settings->logs_dir / "runtime/duix-runtime.log";
    // A missing log reads as an empty string, so tests can assert that nothing was logged.
    return std::filesystem::exists(path) ? read_text(path) : std::string();
  }
  // The log's messages, time stamps removed (a message of several lines stays one entry).
  std::vector<std::string> log_messages() const;
  void write_state(const Json& state) { write_text(state_file(), tavirel_api::dump_indented(state)); }
};

// An entry starts at a line beginning with "["; "[t] a\nmore\n[t] b\n" yields "a\nmore" and "b",
// each without its trailing newline and with the text up to the first "] " removed.
inline std::vector<std::string> ProvisionerFixture::log_messages() const {
  std::vector<std::string> out;
  const std::string text = runtime_log();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\n[", at);
    std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!entry.empty() && entry.back() == '\n') entry.pop_back();
    const std::size_t close = entry.find("] ");
    out.push_back(close == std::string::npos ? entry : entry.substr(close + 2));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

inline bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace tavirel_test
