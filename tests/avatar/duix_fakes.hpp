#pragma once
// Fakes of the render client's collaborators: the engine's JSON client, a job context that
// records its progress, a ready provider, and a clock that the fake sleep advances.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/avatar/duix.hpp"
#include "tavirel_api/avatar/duix_json_client.hpp"
#include "tavirel_api/avatar/duix_render_steps.hpp"
#include "tavirel_api/config/settings.hpp"

namespace tavirel_test {

using tavirel_api::Json;

// Answers task queries from a script (the last answer repeats) and records every request.
struct FakeJsonClient : tavirel_api::DuixJsonClient {
  std::deque<std::function<Json()>> queries;  // task queries, in order
  std::function<Json()> ready = [] { return Json{{"code", 10004}, {"msg", "task not found"}}; };
  std::function<Json(const Json&)> submit = [](const Json&) { return Json{{"code", 10000}, {"msg", "ok"}}; };
  std::vector<std::string> get_urls;
  std::vector<Json> posted;
  std::vector<std::int64_t> timeouts;

  Json get_json(const std::string& url, std::int64_t timeout) override {
    get_urls.push_back(url);
    timeouts.push_back(timeout);
    if (url.find("code=duix-ready-check") != std::string::npos) return ready();
    if (queries.empty()) throw std::runtime_error("no scripted query answer");
    auto answer = queries.front();
    if (queries.size() > 1) queries.pop_front();
    return answer();
  }
  Json post_json(const std::string& url, const Json& payload, std::int64_t timeout) override {
    get_urls.push_back(url);
    posted.push_back(payload);
    timeouts.push_back(timeout);
    return submit(payload);
  }
  void answer_queries(std::vector<Json> answers) {
    queries.clear();
    for (auto& a : answers) queries.push_back([a] { return a; });
  }
  std::size_t task_queries() const {
    std::size_t n = 0;
    for (const auto& u : get_urls) n += u.find("/easy/query?") != std::string::npos && u.find("duix-ready") == std::string::npos;
    return n;
  }
};

inline Json task_answer(Json data) { return Json{{"code", 10000}, {"msg", "ok"}, {"data", std::move(data)}}; }

struct ProgressLine {
  int progress;
  std::string message;
  std::optional<std::string> log;
};

// A job context whose progress reports are kept.
struct RecordingContext {
  std::vector<ProgressLine> lines;
  tavirel_api::RunnerContext context;
  RecordingContext(const std::string& job_id, const std::filesystem::path& artifact_dir)
      : context{job_id, artifact_dir.parent_path(), artifact_dir, std::make_shared<const Json>(Json::object()),
                [this](int p, const std::string& m, const std::optional<std::string>& l) { lines.push_back({p, m, l}); }} {}
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& l : lines) out.push_back(l.progress);
    return out;
  }
};

// A ready provider that counts its calls; managed ones offer the release.
struct FakeProvider : tavirel_api::DuixReadyProvider {
  bool managed = true;
  int ensured = 0, released = 0;
  std::function<void()> on_ensure = [] {};
  std::function<void()> on_release = [] {};
  tavirel_api::DuixRuntimeStatusResponse ensure_ready() override {
    on_ensure();
    ++ensured;
    return {};
  }
  bool offers_release_after_use() const override { return managed; }
  void release_after_use() override {
    ++released;
    on_release();
  }
};

// A monotonic clock that only the fake sleep moves.
struct FakeTime {
  double now = 1000.0;
  std::vector<double> sleeps;
  tavirel_api::DuixSleep sleep() {
    return [this](double s) {
      sleeps.push_back(s);
      now += s;
    };
  }
  tavirel_api::DuixMonotonicClock clock() {
    return [this] { return now; };
  }
};

}  // namespace tavirel_test
