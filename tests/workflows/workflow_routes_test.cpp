// The workflow run routes through the application, and two projects' workspaces run end to end
// through HTTP: the voice by palomir with the stand-in IndexTTS2 package, the avatar video by the
// engine stand-in in external mode, the final video and the cover by Debian's FFmpeg.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "avatar/job_inputs.hpp"
#include "fixtures/duix_engine_standin/duix_engine_standin.hpp"
#include "runners/support.hpp"
#include "support/media.hpp"
#include "support/runtime_layout.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/app/workflow_routes.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/store/store.hpp"
#include "tavirel_api/workflows/workflow_resources.hpp"
#include "tavirel_api/workflows/workflow_scheduler.hpp"
#include "tavirel_api/workflows/workflows.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;
namespace rt = tavirel_test::runners;

namespace {

// Yields null when the body is not an object, so a non-object answer makes the comparison fail
// instead of being indexed.
Json detail(const Answer& a) { return a.body.is_object() ? a.body["detail"] : Json(nullptr); }

class WorkflowRoutesTest : public ::testing::Test {
 protected:
  // tmp is declared before app, so the directory exists when the app is built from it and outlives
  // the app. The project is made through the route so the runs below name a real project.
  WorkflowRoutesTest() : app(create_app(*settings_in(tmp.path()))) {
    project_id = call(*app, "POST", "/api/projects", R"({"name":"Demo"})").body["project_id"];
  }
  TempDir tmp;
  std::unique_ptr<App> app;
  std::string project_id;
};

TEST_F(WorkflowRoutesTest, CreateListReadCancelAndTheirErrors) {
  EXPECT_EQ(call(*app, "GET", "/api/workflow-runs").text, "[]");
  const auto created = call(*app, "POST", "/api/workflow-runs",
                            Json{{"project_id", project_id}, {"workspace_snapshot", Json::object()}}.dump());
  ASSERT_EQ(created.status, 201) << created.text;
  // The answer's keys must come in exactly this order.
  EXPECT_EQ(keys_of(created.body),
            (std::vector<std::string>{"workflow_id", "project_id", "display_name", "mode", "status", "current_stage",
                                      "progress", "workspace_snapshot", "stage_job_ids", "error", "created_at",
                                      "updated_at", "started_at", "finished_at"}));
  EXPECT_EQ(created.body["status"], "queued");
  // Not asked to start: the scheduler is left as it was.
  EXPECT_FALSE(app->state.workflow_scheduler.get()->polling());
  const std::string id = created.body["workflow_id"];
  EXPECT_EQ(call(*app, "GET", "/api/workflow-runs/" + id).body["workflow_id"], id);
  EXPECT_EQ(call(*app, "GET", "/api/workflow-runs").body.size(), 1u);

  // A queued run cancels at once, with status cancelled and progress back to 0; a second cancel
  // finds a finished run and gets 409.
  const auto cancelled = call(*app, "POST", "/api/workflow-runs/" + id + "/cancel");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["status"], "cancelled");
  EXPECT_EQ(cancelled.body["progress"], 0);
  const auto again = call(*app, "POST", "/api/workflow-runs/" + id + "/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again), "Only queued or running workflow runs can be cancelled");

  // A running run answers "cancelling".
  const std::string other = call(*app, "POST", "/api/workflow-runs", Json{{"project_id", project_id}}.dump())
                                .body["workflow_id"];
  // Marked running through the store, with no scheduler involved, so the cancel route sees a run
  // in progress.
  WorkflowRunUpdate running;
  running.status = WorkflowRunStatus::running;
  app->state.store.get()->update_workflow_run(other, running);
  EXPECT_EQ(call(*app, "POST", "/api/workflow-runs/" + other + "/cancel").body["status"], "cancelling");

  // A null detail means only the status is checked. A blank id passes request validation and fails
  // the lookup with 404, while an empty id and the mode "manual" are rejected with 422.
  const struct {
    const char* method;
    std::string path;
    std::optional<std::string> body;
    int status;
    const char* detail;
  } cases[] = {
      {"POST", "/api/workflow-runs", R"({"project_id":"no-such-project"})", 404, "Project not found"},
      {"POST", "/api/workflow-runs", R"({"project_id":"   "})", 404, "Project not found"},
      {"POST", "/api/workflow-runs", R"({"project_id":""})", 422, nullptr},
      {"POST", "/api/workflow-runs", Json{{"project_id", project_id}, {"mode", "manual"}}.dump(), 422, nullptr},
      {"GET", "/api/workflow-runs/nope", std::nullopt, 404, "Workflow run not found"},
      {"POST", "/api/workflow-runs/nope/cancel", std::nullopt, 404, "Workflow run not found"},
  };
  for (const auto& c : cases) {
    const auto a = call(*app, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.value_or("") << " " << a.text;
    if (c.detail) {
      EXPECT_EQ(detail(a), c.detail);
    }
  }
  // The list's items are the single-run answers byte for byte, newest first.
  EXPECT_EQ(call(*app, "GET", "/api/workflow-runs").text,
            "[" + call(*app, "GET", "/api/workflow-runs/" + other).text + "," +
                call(*app, "GET", "/api/workflow-runs/" + id).text + "]");
}

// A restart fails the runs the previous server left running, even when a project is gone.
TEST(WorkflowRecovery, ARestartFailsInterruptedRuns) {
  // The first app lives in its own block so it is destroyed before the second app opens the same
  // directory.
  TempDir tmp;
  std::string kept, orphan, queued;
  {
    auto app = create_app(*settings_in(tmp.path()));
    auto workflows = app->state.workflows.get();
    const auto make = [&](const std::string& name) {
      CreateWorkflowRunRequest request;
      request.project_id = call(*app, "POST", "/api/projects", Json{{"name", name}}.dump()).body["project_id"];
      return workflows->create_run(request);
    };
    const auto a = make("A"), b = make("B"), c = make("C");
    // c stays queued; the restart must leave it that way.
    kept = a.workflow_id, orphan = b.workflow_id, queued = c.workflow_id;
    WorkflowRunUpdate running;
    running.status = WorkflowRunStatus::running;
    app->state.store.get()->update_workflow_run(kept, running);
    app->state.store.get()->update_workflow_run(orphan, running);
    // Deleting project B's directory makes one interrupted run belong to a project that no longer
    // exists.
    fs::remove_all(app->state.settings.get()->projects_dir / b.project_id);
  }
  auto app = create_app(*settings_in(tmp.path()));
  // Both running runs, the orphan included, fail with the same restart message.
  for (const auto& id : {kept, orphan}) {
    const auto run = call(*app, "GET", "/api/workflow-runs/" + id).body;
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["error"], "API 重启导致工作流中断，请重新提交");
  }
  EXPECT_EQ(call(*app, "GET", "/api/workflow-runs/" + queued).body["status"], "queued");
}

// ---- end to end

class WorkflowEndToEnd : public ::testing::Test {
 protected:
  // Prepares what the stages read: a control file for the voice engine, one-second voice and face
  // media with a 64x36 video, the index_tts2 engine installed in the layout, and palomir copied
  // into the runner directory.
  WorkflowEndToEnd() {
    write_text(control_file, Json{{"indextts", {{"frames_per_char", 2205}}}}.dump());
    fs::create_directories(tmp / "media");
    make_wav(tmp / "media" / "voice.wav", 1.0);
    make_video(tmp / "media" / "face.mp4", 1.0, "64x36");
    layout.install_voice_engine("index_tts2");
    fs::create_directories(layout.runner_bin());
    fs::copy_file(rt::palomir_exe(), layout.runner_bin() / "Palomir.exe");
  }
  ~WorkflowEndToEnd() override {
    // The runs index into this fixture: they end before it goes.
    if (app) stop_workflow_scheduler(*app, std::chrono::steady_clock::now() + std::chrono::minutes(5));
    // Stopping the server lets run() return, so the join does not block.
    if (server) {
      server->stop();
      thread.join();
    }
  }

  // The app is built from the layout's settings, which carry the environment overrides below. The
  // library voice item uses the id the workspaces select, and the observer logs each run's
  // progress at every indexed write. Port 0 lets the system pick a free port, read back with
  // port().
  void start() {
    app = create_app(*layout.settings());
    auto& store = *app->state.store.get();
    insert_avatar_job_inputs(store, tmp / "media");
    LibraryItemRow voice;
    voice.item_id = "voice-item";
    voice.library_type = LibraryType::voice;
    voice.asset_id = "voice-asset";
    voice.name = "声音";
    voice.category = "默认";
    voice.created_at = voice.updated_at = DateTime::now_utc();
    store.insert_library_item(voice);
    app->state.workflows.get()->set_index_observer([this](const WorkflowRunRecord& run) {
      std::lock_guard lock(mutex);
      progress[run.workflow_id].push_back(run.progress);
    });
    server = std::make_unique<http::Server>(app->router, app->cors, http::ServerOptions{"127.0.0.1", 0, 8});
    ASSERT_TRUE(server->bind());
    thread = std::thread([this] { server->run(); });
    // Waits at most 2000 times 5 ms, about 10 seconds, for the server to report running.
    for (int i = 0; i < 2000 && !server->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(60, 0);
  }

  // Any method other than GET or PUT is sent as POST. A missing response or a status of 300 or
  // above fails the test; a missing response returns null instead of parsing.
  Json send(const std::string& method, const std::string& path, const Json& body = nullptr) {
    httplib::Result r = method == "GET"   ? client->Get(path)
                        : method == "PUT" ? client->Put(path, body.dump(), "application/json")
                                          : client->Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return nullptr;
    EXPECT_LT(r->status, 300) << path << " " << r->body;
    return Json::parse(r->body);
  }

  // Members are built in declaration order: tmp before the paths under it, the environment
  // overrides before the engine and layout, and the engine before the layout that reads its URL.
  TempDir tmp;
  fs::path control_file = tmp / "standin-control.json";
  ScopedEnv control_env{"TAVIREL_STANDIN_CONTROL", control_file.string()};
  ScopedEnv calls_env{"TAVIREL_STANDIN_CALLS", (tmp / "standin-calls.jsonl").string()};
#ifdef TAVIREL_ASAN_RUNTIME
  // Under the ASan runtime, leak detection is turned off for processes started while this is set.
  ScopedEnv leaks_env{"ASAN_OPTIONS", "detect_leaks=0"};
#endif
  fs::path duix_data = tmp / "duix-data";
  DuixEngineStandin engine{duix_data};
  // Two runs may be active at once, but GPU-heavy and FFmpeg stages are limited to one at a time;
  // the test reads those limits back as peaks.
  RuntimeLayout layout{tmp.path(),
                       {{"TAVIREL_FFMPEG_EXE", ffmpeg_program().string()},
                        {"TAVIREL_FFPROBE_EXE", ffprobe_program().string()},
                        {"TAVIREL_INDEX_TTS2_EXTRA_PATH", rt::python_fixtures().string()},
                        {"TAVIREL_SUBTITLE_ALIGNMENT_MODE", "duration"},
                        {"TAVIREL_DUIX_RUNTIME_MODE", "external"},
                        {"TAVIREL_DUIX_SERVICE_URL", engine.url()},
                        {"TAVIREL_DUIX_DATA_DIR", duix_data.string()},
                        {"TAVIREL_DUIX_POLL_INTERVAL_SECONDS", "0.05"},
                        {"TAVIREL_MAX_PARALLEL_WORKFLOWS", "2"},
                        {"TAVIREL_GPU_HEAVY_CONCURRENCY", "1"},
                        {"TAVIREL_FFMPEG_CONCURRENCY", "1"}}};
  std::unique_ptr<App> app;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
  std::mutex mutex;
  // Progress values from each indexed write, by workflow id; guarded by mutex because both the
  // observer and the test thread touch it.
  std::map<std::string, std::vector<int>> progress;
};

TEST_F(WorkflowEndToEnd, TwoProjectsRunThroughEveryStage) {
  start();
  std::vector<std::string> runs;
  for (const char* name : {"甲", "乙"}) {
    const std::string project = send("POST", "/api/projects", Json{{"name", name}})["project_id"];
    send("PUT", "/api/projects/" + project + "/workspace",
         Json{{"workspace",
               {{"script", {{"source_text", "今天天气很好。"}}},
                {"voice", {{"selected_voice_id", "voice-item"}, {"engine", "index_tts2"}}},
                {"avatar", {{"selected_avatar_id", "face-item"}}},
                {"final_video", {{"subtitle", {{"enabled", true}}}}},
                {"cover", {{"main_title", std::string(name) + "的封面"}}}}}});
    // Even with start_immediately, the created run is answered as queued.
    const Json run = send("POST", "/api/workflow-runs", Json{{"project_id", project}, {"start_immediately", true}});
    EXPECT_EQ(run["status"], "queued");
    runs.push_back(run["workflow_id"]);
  }
  Json finished[2];
  for (int i = 0; i < 2; ++i) {
    // Four real stages per run, one GPU stage at a time: longer than soon() waits.
    for (int poll = 0; poll < 1500; ++poll) {
      finished[i] = send("GET", "/api/workflow-runs/" + runs[i]);
      const std::string status = finished[i].value("status", "");
      if (status != "queued" && status != "running") break;
      // 1500 polls of 200 ms give each run up to 300 seconds to leave queued or running.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // ASSERT ends the test here, so the checks below only see runs that succeeded.
    ASSERT_EQ(finished[i]["status"], "succeeded") << finished[i].dump();
  }
  for (int i = 0; i < 2; ++i) {
    const Json& run = finished[i];
    EXPECT_EQ(run["progress"], 100);
    // Each run records one job per stage, in the order voice, video, final, cover.
    EXPECT_EQ(keys_of(run["stage_job_ids"]), (std::vector<std::string>{"voice", "video", "final", "cover"}));
    for (const auto& [stage, job_id] : run["stage_job_ids"].items())
      EXPECT_EQ(send("GET", "/api/jobs/" + job_id.get<std::string>())["status"], "succeeded") << stage;
    const std::string final_job = run["stage_job_ids"]["final"];
    // The final job's artifact directory must hold the subtitled video and the manifest.
    const fs::path artifacts = send("GET", "/api/jobs/" + final_job)["artifact_dir"].get<std::string>();
    EXPECT_TRUE(fs::exists(artifacts / "final_subtitled_video.mp4"));
    EXPECT_TRUE(fs::exists(artifacts / "final_manifest.json"));
    std::lock_guard lock(mutex);
    // Both runs must log the same fifteen values, repeats included, starting at 0 and ending at
    // 100.
    EXPECT_EQ(progress[runs[i]],
              (std::vector<int>{0, 1, 12, 25, 25, 35, 55, 55, 65, 82, 82, 90, 90, 95, 100}));
  }
  // Peaks of 1 show that no two GPU-heavy or FFmpeg stages overlapped across the two runs.
  const auto governor = app->state.workflow_resource_governor.get();
  EXPECT_EQ(governor->peak("gpu_heavy"), 1);
  EXPECT_EQ(governor->peak("ffmpeg"), 1);
  EXPECT_EQ(send("GET", "/api/workflow-runs").size(), 2u);
}

}  // namespace
