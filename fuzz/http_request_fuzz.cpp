// Feeds arbitrary requests through the whole request path of the real application: loopback
// guard, cross-origin rule, router, request checks and every route, upload forms included. The
// input reads like a request: "METHOD TARGET", header lines, an empty line, then the body, which
// streams in pieces whose size the first byte picks. Nothing may crash, and an answer that says
// it is JSON must be JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/http/message.hpp"
#include "tavirel_api/http/server.hpp"

using namespace tavirel_api;
namespace fs = std::filesystem;

namespace {

// Every so many inputs the application starts over in fresh folders, so what earlier inputs
// stored does not pile up and slow the routes down.
constexpr int INPUTS_PER_APPLICATION = 5000;

struct Harness {
  fs::path root;
  std::unique_ptr<App> app;
  std::unique_ptr<http::Server> server;
  int inputs = 0;

  void renew() {
    server.reset();
    if (app) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // background work ends
    app.reset();
    if (!root.empty()) fs::remove_all(root);
    std::string dir = (fs::temp_directory_path() / "tavirel-fuzz-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    root = dir;
    fs::create_directories(root / "empty-path");
    ::setenv("TAVIREL_PLATFORM", "macos", 1);
    ::setenv("TAVIREL_PROJECT_ROOT", root.c_str(), 1);
    ::setenv("TAVIREL_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("TAVIREL_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    // No program the routes may start can be found, and no service is reachable.
    ::setenv("PATH", (root / "empty-path").c_str(), 1);
    ::setenv("TAVIREL_AI_SERVER_URLS", "http://127.0.0.1:9", 1);
    ::setenv("TAVIREL_DEEPSEEK_BASE_URL", "http://127.0.0.1:9", 1);
    ::setenv("TAVIREL_BAILIAN_BASE_URL", "http://127.0.0.1:9", 1);
    app = create_app();
    server = std::make_unique<http::Server>(app->router, app->cors, http::ServerOptions{});
    inputs = 0;
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Harness& h = harness();
  if (!h.app || ++h.inputs > INPUTS_PER_APPLICATION) h.renew();

  const std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view request_line = next_line(rest);
  const auto space = request_line.find(' ');
  if (space == std::string_view::npos) return 0;
  const http::Target target = http::parse_target(request_line.substr(space + 1));

  http::Request request(std::string(request_line.substr(0, space)), target.path);
  request.set_query(target.query);
  std::multimap<std::string, std::string> headers;
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
  request.set_headers(std::move(headers));
  const std::string body(rest);
  request.set_body_reader([&body, piece](const auto& sink) {
    for (std::size_t at = 0; at < body.size(); at += piece)
      if (!sink(body.data() + at, std::min(piece, body.size() - at))) return false;
    return true;
  });

  http::Response answer = h.server->handle(request);
  if (answer.later) {
    // A later answer (a job start): wait for it as a connection would.
    std::promise<http::Response> delivered;
    auto future = delivered.get_future();
    auto promise = std::make_shared<std::promise<http::Response>>(std::move(delivered));
    answer.later([promise](http::Response r) { promise->set_value(std::move(r)); });
    answer = future.get();
  }
  if (answer.status < 100 || answer.status > 599) {
    std::fprintf(stderr, "status %d\n", answer.status);
    std::abort();
  }
  if (answer.content_type == "application/json" && !answer.body.empty()) {
    try {
      (void)parse_json(answer.body);
    } catch (const nlohmann::json::exception&) {
      std::fprintf(stderr, "not JSON: %s\n", answer.body.c_str());
      std::abort();
    }
  }
  return 0;
}
