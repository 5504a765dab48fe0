/*
 * Implements the shared test helpers. It covers folders made with mkdtemp and removed recursively,
 * environment overrides that put back the earlier value, text and script writers, and a poll of
 * /proc that waits for a process to end. settings_in builds Settings from an explicit variable map
 * and never runs host tools. call sends one request through a fresh HTTP server and waits in
 * handle_request for a deferred answer, then parses the body as JSON when it can.
 */
#include "support/test_support.hpp"

#include <future>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/http/server.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tavirel_test {

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& base) {
  std::string pattern = (base / "tavirel-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so after success pattern holds the path of the
  // created folder.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, even when the folder is already
  // gone.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is read before anything changes. A variable that was unset leaves old_ empty, so
  // the destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  fs::path p = dir / name;
  write_text(p, "#!/bin/sh\n" + body);
  // The owner gets read, write and execute, the group gets read and execute, and others get no
  // access.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return p;
}

bool process_ends_soon(int pid) {
  // 500 tries, 10 ms apart, give a wait of about five seconds.
  for (int i = 0; i < 500; ++i) {
    // A killed process may linger as a zombie until its new parent reaps it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A stat file that can't be opened or read means the process no longer exists.
    if (!stat || !std::getline(stat, line)) return true;
    // The state letter comes two characters after the last ')', because the command name in
    // parentheses may itself contain ')'. For "7 (a)b) Z 1", close is the second ')' and
    // line[close + 2] is 'Z'.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X'))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string read_first_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void write_text(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream state is checked only after the write, so this one check throws both for a path
  // that can't be opened and for a write that fails.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that can't be opened leaves nothing to copy, and the result is an empty string rather
  // than an exception.
  s << in.rdbuf();
  return s.str();
}

std::shared_ptr<const tavirel_api::Settings> settings_in(const fs::path& root,
                                                         const std::map<std::string, std::string>& extra) {
  tavirel_api::EnvMap env{{"TAVIREL_PROJECT_ROOT", root.string()},
                          {"TAVIREL_DATA_DIR", (root / "data").string()},
                          {"TAVIREL_RUNTIME_DIR", (root / "runtime").string()},
                          {"TAVIREL_PLATFORM", "macos"}};
  // extra is applied after the four defaults, so it can override any of them.
  for (const auto& [key, value] : extra) env[key] = value;
  // Each host tool call returns exit code 127 without running anything, so building the settings
  // probes nothing on the machine.
  const tavirel_api::ProcessRunner no_host_tools = [](const std::vector<std::string>&,
                                                      const tavirel_api::ProcessOptions&) {
    tavirel_api::ProcessResult r;
    r.exit_code = 127;
    return r;
  };
  return std::make_shared<const tavirel_api::Settings>(tavirel_api::Settings::from_env(env, no_host_tools));
}

tavirel_api::http::Response handle_request(tavirel_api::http::Server& server, tavirel_api::http::Request& request) {
  tavirel_api::http::Response r = server.handle(request);
  // A response without a later callback is already complete.
  if (!r.later) return r;
  auto delivered = std::make_shared<std::promise<tavirel_api::http::Response>>();
  auto future = delivered->get_future();
  // The callback may run on another thread. The promise is shared so it lives until the callback
  // runs, and future.get() blocks until then.
  r.later([delivered](tavirel_api::http::Response answer) { delivered->set_value(std::move(answer)); });
  return future.get();
}

Answer call(tavirel_api::App& app, const std::string& method, const std::string& path,
            const std::optional<std::string>& body, const std::string& content_type) {
  tavirel_api::http::Request rq(method, path);
  // A Host header is always sent, as a client on the loopback interface would send it.
  std::multimap<std::string, std::string> headers{{"Host", "127.0.0.1:8001"}};
  if (body) {
    headers.emplace("Content-Type", content_type);
    rq.set_body(*body);
  }
  rq.set_headers(std::move(headers));
  tavirel_api::http::Server server(app.router, app.cors, {});
  const tavirel_api::http::Response r = handle_request(server, rq);
  // body starts as null. It is replaced by the parsed JSON, or by the raw text when parsing
  // throws.
  Answer answer{r.status, r.body, nullptr};
  try {
    answer.body = tavirel_api::parse_json(r.body);
  } catch (const std::exception&) {
    answer.body = r.body;
  }
  return answer;
}

}  // namespace tavirel_test
