// Eight browser workers draining a queue of 5,000 tasks through claim-next on a running server,
// each on its own keep-alive connection (argument nodelay: whether the clients send without
// Nagle's delay, as the desktop worker does). Counters: claims per second, and tasks handed out more
// than once (must be 0) or never (must be 0).
//
//   browser_task_claims_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/http/server.hpp"

using namespace tavirel_api;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int TASKS = 5000;
constexpr int WORKERS = 8;

void ClaimNextThroughHttp(benchmark::State& state) {
  const bool nodelay = state.range(0) != 0;
  double claims = 0, seconds = 0, repeated = 0, missed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tavirel_test::TempDir dir;
    auto app = create_app(*tavirel_test::settings_in(dir.path()));
    auto tasks = app->state.browser_tasks.get();
    CreateBrowserTaskRequest request;
    request.task_type = BrowserTaskType::douyin_extract;
    request.source_text = "https://v.douyin.com/bench/";
    std::set<std::string> made;
    for (int i = 0; i < TASKS; ++i) made.insert(tasks->create_task(request).task_id);
    http::Server server{app->router, app->cors, {"127.0.0.1", 0, 16}};
    if (!server.bind()) {
      state.SkipWithError("the server could not bind");
      return;
    }
    std::thread serving([&] { server.run(); });
    std::mutex mutex;
    std::multiset<std::string> got;
    state.ResumeTiming();

    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
      workers.emplace_back([&, w] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_keep_alive(true);
        // The desktop worker's client sends without delay (argument 1); with Nagle's delay on
        // (argument 0) each request's body waits for the acknowledgement of its head.
        client.set_tcp_nodelay(nodelay);
        const std::string body = Json{{"worker_id", "bench-" + std::to_string(w)}}.dump();
        std::vector<std::string> mine;
        while (true) {
          auto r = client.Post("/api/browser-tasks/claim-next", body, "application/json");
          if (!r || r->status != 200 || r->body == "null") break;
          mine.push_back(Json::parse(r->body)["task_id"].get<std::string>());
        }
        std::lock_guard lock(mutex);
        got.insert(mine.begin(), mine.end());
      });
    }
    for (auto& t : workers) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    state.PauseTiming();
    server.stop();
    serving.join();
    const std::set<std::string> distinct(got.begin(), got.end());
    claims += static_cast<double>(got.size());
    seconds += elapsed;
    repeated += static_cast<double>(got.size() - distinct.size());
    missed += static_cast<double>(made.size() - distinct.size());
    state.ResumeTiming();
  }
  state.counters["claims_per_s"] = seconds > 0 ? claims / seconds : 0;
  state.counters["repeated"] = repeated;
  state.counters["missed"] = missed;
}

BENCHMARK(ClaimNextThroughHttp)->ArgName("nodelay")->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
