#pragma once
// Small fixtures shared by the tests: temporary folders, environment overrides, stand-in programs.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/tasks.hpp"

namespace tavirel_api {
struct Settings;
class App;
namespace http {
class Server;
class Request;
struct Response;
}  // namespace http
}

namespace tavirel_test {

// A fresh folder under `base` (the system temp dir when not given), removed with everything in
// it on destruction.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes an executable shell script `dir/name` with the given body (after "#!/bin/sh\n").
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

// Whether process `pid` has ended (a zombie counts as ended), waiting up to about five seconds.
bool process_ends_soon(int pid);

// Whether `condition` holds within about fifteen seconds, asked every 50 ms: for what a child
// process or a background thread reaches on its own.
template <class F>
bool soon(F condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// The first line read from `fd` (blocking), without its line end; empty at end of file.
std::string read_first_line(int fd);

// The keys of a JSON object in their order.
inline std::vector<std::string> keys_of(const tavirel_api::Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Writes a text file, creating its folders.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// Settings whose project, data and runtime folders lie under `root`, on the macos platform, with
// no host probe run; `extra` adds or overrides environment entries.
std::shared_ptr<const tavirel_api::Settings> settings_in(const std::filesystem::path& root,
                                                         const std::map<std::string, std::string>& extra = {});

// The server's answer to one request, a later one waited for as a connection would.
tavirel_api::http::Response handle_request(tavirel_api::http::Server& server, tavirel_api::http::Request& request);

// An answer of the application, as a client on the loopback interface gets it.
struct Answer {
  int status = 0;
  std::string text;       // the body as sent
  tavirel_api::Json body;  // the body parsed as JSON; the text itself when it isn't JSON
};

// Sends one request through the application's route table and server glue. A body is sent as
// JSON unless `content_type` says otherwise.
Answer call(tavirel_api::App& app, const std::string& method, const std::string& path,
            const std::optional<std::string>& body = std::nullopt, const std::string& content_type = "application/json");

// A task runner that keeps what is submitted; the test runs the tasks when it wants.
class QueuedTasks : public tavirel_api::TaskRunner {
 public:
  std::deque<std::function<void()>> tasks;
  bool stopping = false;  // what cancelled() answers

  void submit(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  bool cancelled() const override { return stopping; }
  void run_all() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
};

}  // namespace tavirel_test
