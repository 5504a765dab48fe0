// The browser task and worker routes through the application's route table over a temporary root,
// and end to end against a running server with the stand-in browser worker.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <set>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/http/message.hpp"
#include "tavirel_api/http/server.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// Field names in the order a task object must carry them; keys_of keeps order, so a reordered
// serialiser fails the first test even with the same fields.
const std::vector<std::string> TASK_KEYS{"task_id", "task_type", "status",  "source_text", "visible",    "metadata",
                                         "claimed_by", "message", "result", "error",       "created_at", "updated_at"};

class BrowserTaskRoutes : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so tmp exists before app reads settings from
  // tmp.path(); swapping the two member lines would hand create_app a folder that isn't there yet.
  BrowserTaskRoutes() : app(create_app(*settings_in(tmp.path()))) {}

  Answer post(const std::string& path, const Json& body) { return call(*app, "POST", path, body.dump()); }
  // A GET whose query goes to the request's query parameters.
  Answer get(const std::string& target) {
    // A target without '?' goes through the shared call helper; one with a query is split here,
    // and httplib parses the text after '?' into the request's query map.
    const auto q = target.find('?');
    if (q == std::string::npos) return call(*app, "GET", target);
    http::Request rq("GET", target.substr(0, q));
    std::multimap<std::string, std::string> query;
    httplib::detail::parse_query_text(target.substr(q + 1), query);
    rq.set_headers({{"Host", "127.0.0.1:8001"}});
    rq.set_query(std::move(query));
    // A server over the app's own router and CORS setup handles the hand-built request, so query
    // routes pass through the same routing as any other request.
    http::Server server(app->router, app->cors, {});
    const http::Response r = handle_request(server, rq);
    // The body starts as null and is parsed as JSON; an answer that isn't JSON is kept as its raw
    // string, so plain-text answers still compare.
    Answer a{r.status, r.body, nullptr};
    try {
      a.body = Json::parse(r.body);
    } catch (const std::exception&) {
      a.body = r.body;
    }
    return a;
  }
  // The source text is padded with spaces on purpose: the first test expects it stored trimmed.
  Json create(const std::string& type = "douyin_extract", const Json& metadata = Json::object()) {
    const auto a = post("/api/browser-tasks",
                        Json{{"task_type", type}, {"source_text", " https://v.douyin.com/x/ "}, {"metadata", metadata}});
    EXPECT_EQ(a.status, 201) << a.text;
    return a.body;
  }
  // Falls back to the raw text when there is no string detail, so a failing assertion still shows
  // what came back.
  static std::string detail(const Answer& a) {
    return a.body.is_object() && a.body["detail"].is_string() ? a.body["detail"].get<std::string>() : a.text;
  }

  TempDir tmp;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(BrowserTaskRoutes, CreateAnswersTheQueuedTaskInFieldOrder) {
  const Json task = create();
  EXPECT_EQ(keys_of(task), TASK_KEYS);
  // Ids carry a "browser-" prefix.
  EXPECT_TRUE(task["task_id"].get<std::string>().starts_with("browser-"));
  EXPECT_EQ(task["status"], "queued");
  EXPECT_EQ(task["source_text"], "https://v.douyin.com/x/");
  EXPECT_EQ(task["visible"], true);
  EXPECT_EQ(task["metadata"], Json::object());
  EXPECT_EQ(task["created_at"], task["updated_at"]);
  const std::string created = task["created_at"];
  // A new task's timestamps carry no zone suffix, neither "Z" nor an offset; after a claim,
  // updated_at ends with "Z".
  EXPECT_FALSE(created.ends_with("Z") || created.find('+') != std::string::npos) << created;
  // Reading the task back by id gives exactly the object the create answered.
  EXPECT_EQ(get("/api/browser-tasks/" + task["task_id"].get<std::string>()).body, task);
}

TEST_F(BrowserTaskRoutes, BadRequestsAre422AndStoreNothing) {
  // Each body is wrong in one way: an unknown task type, blank or missing source text, an array
  // body, array metadata, a blank or missing worker id, provider "chromium" (while
  // "electron-chromium" is accepted later), a blank platform, an empty worker id.
  const std::vector<std::pair<const char*, std::string>> bodies{
      {"/api/browser-tasks", R"({"task_type":"douyin_download","source_text":"x"})"},
      {"/api/browser-tasks", R"({"task_type":"douyin_extract","source_text":"   "})"},
      {"/api/browser-tasks", R"({"task_type":"douyin_extract"})"},
      {"/api/browser-tasks", R"(["douyin_extract"])"},
      {"/api/browser-tasks", R"({"task_type":"douyin_extract","source_text":"x","metadata":[1]})"},
      {"/api/browser-tasks/claim-next", R"({"worker_id":"  "})"},
      {"/api/browser-tasks/claim-next", R"({})"},
      {"/api/browser-workers/heartbeat", R"({"worker_id":"w","provider":"chromium","platform":"windows"})"},
      {"/api/browser-workers/heartbeat", R"({"worker_id":"w","provider":"electron-chromium","platform":"   "})"},
      {"/api/browser-workers/heartbeat", R"({"worker_id":"","provider":"electron-chromium","platform":"w"})"},
  };
  for (const auto& [path, body] : bodies) EXPECT_EQ(call(*app, "POST", path, body).status, 422) << path << " " << body;
  // Both limit 0 and limit 101 are refused, as are a non-numeric limit and the status "running".
  for (const char* query : {"?limit=0", "?limit=101", "?status=running", "?limit=x"})
    EXPECT_EQ(get(std::string("/api/browser-tasks") + query).status, 422) << query;
  // An empty list and an inactive worker health show that none of the refused requests stored a
  // task or a heartbeat.
  EXPECT_EQ(get("/api/browser-tasks").text, "[]");
  EXPECT_FALSE(get("/api/browser-workers/health").body["active"].get<bool>());

  const std::string id = create()["task_id"];
  // "done" is not an accepted status, so the update is refused outright and the task stays queued.
  EXPECT_EQ(post("/api/browser-tasks/" + id + "/update", Json{{"status", "done"}}).status, 422);
  EXPECT_EQ(post("/api/browser-tasks/" + id + "/claim", Json{{"worker_id", " "}}).status, 422);
  EXPECT_EQ(get("/api/browser-tasks/" + id).body["status"], "queued");
}

TEST_F(BrowserTaskRoutes, ClaimsUpdatesCancelsAndTheirRefusals) {
  // An empty queue answers 200 with JSON null, not 404.
  EXPECT_EQ(post("/api/browser-tasks/claim-next", Json{{"worker_id", "w1"}}).text, "null");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"GET", "/logs"}, {"POST", "/claim"}, {"POST", "/update"}, {"POST", "/cancel"}}) {
    // The update gets a valid status so that its answer can only be the 404 for the missing task,
    // not a 422 for the body.
    const Json body = path == "/update" ? Json{{"status", "failed"}} : Json{{"worker_id", "w"}};
    const auto a = call(*app, method, "/api/browser-tasks/browser-none" + path,
                        method == "POST" ? std::optional<std::string>(body.dump()) : std::nullopt);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(detail(a), "Browser task not found");
  }

  const std::string first = create()["task_id"];
  const std::string second = create()["task_id"];
  // The worker id is trimmed, and the task created first is handed out first.
  const auto next = post("/api/browser-tasks/claim-next", Json{{"worker_id", " w1 "}});
  EXPECT_EQ(next.body["task_id"], first);
  EXPECT_EQ(next.body["claimed_by"], "w1");
  EXPECT_EQ(next.body["message"], "浏览器任务已被桌面端领取。");
  EXPECT_TRUE(next.body["updated_at"].get<std::string>().ends_with("Z"));

  const auto again = post("/api/browser-tasks/" + first + "/claim", Json{{"worker_id", "w2"}});
  EXPECT_EQ(again.status, 409);
  // The refusal names the task's current status.
  EXPECT_EQ(detail(again), "Browser task " + first + " cannot be claimed from claimed");

  const auto listed = get("/api/browser-tasks?status=claimed&limit=1").body;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["task_id"], first);

  // A blank message is stored as null, not as spaces.
  const auto progress = post("/api/browser-tasks/" + first + "/update",
                             Json{{"status", "capturing"}, {"message", "  "}, {"result", {{"title", "t"}}}});
  EXPECT_EQ(progress.status, 200) << progress.text;
  EXPECT_TRUE(progress.body["message"].is_null());
  // The error is trimmed, the result from the earlier progress update is cleared, and claimed_by
  // survives the failure.
  const auto done = post("/api/browser-tasks/" + first + "/update",
                         Json{{"status", "failed"}, {"message", "读取失败"}, {"error", " page gone "}});
  EXPECT_EQ(done.body["error"], "page gone");
  EXPECT_TRUE(done.body["result"].is_null());
  EXPECT_EQ(done.body["claimed_by"], "w1");
  // A failed task takes no further updates; the detail names its final status.
  const auto refused = post("/api/browser-tasks/" + first + "/update", Json{{"status", "succeeded"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(detail(refused), "Browser task " + first + " is already failed");
  // Cancelling a task that has already finished is not an error: it answers 200 with the task
  // unchanged.
  const auto cancel_final = post("/api/browser-tasks/" + first + "/cancel", Json::object());
  EXPECT_EQ(cancel_final.status, 200);
  EXPECT_EQ(cancel_final.body, done.body);

  const std::string log = get("/api/browser-tasks/" + first + "/logs").body["log"];
  // Four log lines, joined without a trailing newline: created, claimed, capturing, failed. The
  // cancel of the finished task added none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_FALSE(log.ends_with("\n"));
  // The last line joins status, message and error with ": ".
  EXPECT_TRUE(log.ends_with("] failed: 读取失败: page gone")) << log;
  EXPECT_NE(log.find("] Claimed by w1\n"), std::string::npos);

  const auto cancelled = post("/api/browser-tasks/" + second + "/cancel", Json::object());
  // Cancelling a queued task sets its status and a fixed message, and the log records both.
  EXPECT_EQ(cancelled.body["status"], "cancelled");
  EXPECT_EQ(cancelled.body["message"], "用户已取消浏览器任务。");
  EXPECT_TRUE(get("/api/browser-tasks/" + second + "/logs")
                  .body["log"]
                  .get<std::string>()
                  .ends_with("] cancelled: 用户已取消浏览器任务。"));
}

TEST_F(BrowserTaskRoutes, LogIsSanitizedWhenReleasePrivacyIsOn) {
  const std::string id = create()["task_id"];
  // A queued task can be failed without a claim; the error text goes into the log.
  post("/api/browser-tasks/" + id + "/update", Json{{"status", "failed"}, {"error", "IndexTTS2 crashed"}});
  EXPECT_NE(get("/api/browser-tasks/" + id + "/logs").text.find("IndexTTS2"), std::string::npos);
  // Turning privacy on also changes a log written before the switch: the error text disappears
  // while the creation line stays.
  app->state.browser_tasks.get()->set_release_privacy(true);
  const std::string log = get("/api/browser-tasks/" + id + "/logs").body["log"];
  EXPECT_EQ(log.find("IndexTTS2"), std::string::npos) << log;
  EXPECT_NE(log.find("Browser task created"), std::string::npos);
}

TEST_F(BrowserTaskRoutes, HeartbeatsAndHealth) {
  // The unknown field "x" is ignored and the worker id is trimmed.
  const auto beat = post("/api/browser-workers/heartbeat",
                         Json{{"worker_id", " w1 "}, {"provider", "electron-chromium"}, {"platform", "windows"}, {"x", 1}});
  EXPECT_EQ(beat.status, 200);
  EXPECT_EQ(keys_of(beat.body), (std::vector<std::string>{"worker_id", "provider", "platform", "last_seen_at", "active"}));
  EXPECT_EQ(beat.body["worker_id"], "w1");
  EXPECT_EQ(beat.body["active"], true);
  const std::string seen = beat.body["last_seen_at"];
  // last_seen_at has no zone suffix, like a task's creation time.
  EXPECT_FALSE(seen.ends_with("Z") || seen.find('+') != std::string::npos) << seen;
  post("/api/browser-workers/heartbeat", Json{{"worker_id", "a"}, {"provider", "chrome-for-testing"}, {"platform", "mac"}});
  const auto health = get("/api/browser-workers/health").body;
  EXPECT_EQ(keys_of(health), (std::vector<std::string>{"active", "active_worker_count", "workers"}));
  EXPECT_EQ(health["active_worker_count"], 2);
  // "a" comes first although its heartbeat came second, so workers are not listed in heartbeat
  // order.
  EXPECT_EQ(health["workers"][0]["worker_id"], "a");
  EXPECT_EQ(health["workers"][1]["worker_id"], "w1");
}

// A running server and the stand-in worker: scripted outcomes, the file checks of uploads, a
// dummy cookie file in the login's profile folder, and four workers sharing one queue.
TEST_F(BrowserTaskRoutes, StandInWorkerEndToEnd) {
  // Port 0 lets the system choose the port; server.port() is read only after bind.
  http::Server server(app->router, app->cors, {"127.0.0.1", 0, 8});
  ASSERT_TRUE(server.bind());
  std::thread serving([&] { server.run(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  auto worker = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{TAVIREL_BROWSER_WORKER_STANDIN_EXE, "--server", url};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    return run_process(argv, options);
  };

  // The file exists but holds no media: only the upload whose path is missing fails.
  const fs::path video = tmp / "final.mp4";
  write_text(video, "not really a video");
  const Json extract = create("douyin_extract");
  const Json upload = create("douyin_publish_upload", Json{{"platform", "douyin"}, {"video_path", video.string()}});
  const Json missing =
      create("douyin_publish_upload", Json{{"platform", "douyin"}, {"video_path", (tmp / "gone.mp4").string()}});
  // One run handles all three queued tasks: the scripted result goes to the extract task, and both
  // progress steps are reported before it finishes.
  const auto run = worker({"--worker-id", "desk-1", "--result", R"({"title":"标题","script_text":"文案"})",
                           "--progress", "opening_browser", "--progress", "capturing"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto task = [&](const Json& t) { return get("/api/browser-tasks/" + t["task_id"].get<std::string>()).body; };
  EXPECT_EQ(task(extract)["status"], "succeeded");
  EXPECT_EQ(task(extract)["result"]["title"], "标题");
  EXPECT_EQ(task(extract)["claimed_by"], "desk-1");
  EXPECT_EQ(task(upload)["status"], "succeeded");
  EXPECT_EQ(task(missing)["status"], "failed");
  EXPECT_EQ(task(missing)["error"], "video_path does not exist");
  const std::string log = get("/api/browser-tasks/" + extract["task_id"].get<std::string>() + "/logs").body["log"];
  // Each progress step the worker reports becomes its own log line.
  EXPECT_NE(log.find("] opening_browser\n"), std::string::npos) << log;
  EXPECT_TRUE(get("/api/browser-workers/health").body["active"].get<bool>());

  // A claim by id of a task that is no longer queued is refused; the worker goes on.
  const Json open = create("platform_account_open", Json{{"platform", "douyin"}});
  // The second claim asks for a task that has already succeeded: the 409 shows up in the worker's
  // output, and the worker still exits 0.
  const auto partial = worker({"--claim", open["task_id"], "--claim", extract["task_id"], "--outcome",
                               "platform_account_open=partial", "--progress", ""});
  ASSERT_EQ(partial.exit_code, 0) << partial.stderr_text;
  EXPECT_EQ(task(open)["status"], "partial");
  EXPECT_NE(partial.stdout_text.find("\"http_status\":409"), std::string::npos) << partial.stdout_text;

  // Four workers drain one queue: every task is handed out exactly once.
  std::set<std::string> made;
  // 24 new tasks. Everything queued earlier has been handled by now, so these are the whole queue.
  for (int i = 0; i < 24; ++i) made.insert(create()["task_id"].get<std::string>());
  std::vector<ProcessResult> results(4);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] { results[w] = worker({"--worker-id", "w" + std::to_string(w), "--progress", ""}); });
  for (auto& t : workers) t.join();
  std::multiset<std::string> handled;
  for (const auto& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    // The worker's output is one JSON object per line. When the last line has no newline, find
    // returns npos and substr takes the rest of the text.
    std::size_t start = 0;
    while (start < r.stdout_text.size()) {
      const std::size_t end = r.stdout_text.find('\n', start);
      const Json line = Json::parse(r.stdout_text.substr(start, end - start));
      EXPECT_EQ(line["http_status"], 200);
      handled.insert(line["task_id"].get<std::string>());
      start = end == std::string::npos ? r.stdout_text.size() : end + 1;
    }
  }
  // The multiset is as large as the set of created ids, so no task was handled twice; the sets are
  // equal, so every task was handled.
  EXPECT_EQ(handled.size(), made.size());
  EXPECT_EQ(std::set<std::string>(handled.begin(), handled.end()), made);
  EXPECT_EQ(get("/api/browser-tasks?status=queued").text, "[]");

  // stop() has to come before the join, because run() does not return until the server stops.
  server.stop();
  serving.join();
}
