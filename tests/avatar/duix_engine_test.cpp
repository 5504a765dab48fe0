// Avatar-video jobs through the application against the engine stand-in (external mode), and the
// runtime status route on "macos" and on "windows" against the host stand-in.
#include <gtest/gtest.h>

#include "avatar/job_inputs.hpp"
#include "fixtures/duix_engine_standin/duix_engine_standin.hpp"
#include "fixtures/host_standin/host_standin.hpp"
#include "support/loopback_http.hpp"
#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/app/duix_runtime_routes.hpp"
#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/http/message.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::call;
using tavirel_test::read_text;
using tavirel_test::TempDir;
namespace fs = std::filesystem;

namespace {

class EngineJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new TempDir;
    tavirel_test::make_wav(*media / "voice.wav", 2.0);
    tavirel_test::make_video(*media / "face.mp4", 1.0, "64x36");
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }
  // A raw pointer that is valid only between suite setup and teardown, and shared by every test in
  // the suite.
  static inline TempDir* media = nullptr;

  EngineJobTest() {
    app = create_app(settings());
    // run_job refers to the ids "voice-asset" and "face-item", which it expects these inserted
    // inputs to provide.
    tavirel_test::insert_avatar_job_inputs(*app->state.store.get(), media->path());
  }

  Settings settings(std::map<std::string, std::string> extra = {}) {
    extra.emplace("TAVIREL_DUIX_RUNTIME_MODE", "external");
    extra.emplace("TAVIREL_DUIX_SERVICE_URL", engine.url());
    extra.emplace("TAVIREL_DUIX_DATA_DIR", data_dir.string());
    extra.emplace("TAVIREL_FFMPEG_EXE", tavirel_test::ffmpeg_program().string());
    extra.emplace("TAVIREL_FFPROBE_EXE", tavirel_test::ffprobe_program().string());
    extra.emplace("TAVIREL_DUIX_POLL_INTERVAL_SECONDS", "0.05");
    return *tavirel_test::settings_in(root.path(), extra);
  }

  // Creates and runs one avatar-video job; the start's answer and the job.
  std::pair<tavirel_test::Answer, Json> run_job() {
    const auto created = call(*app, "POST", "/api/video-jobs",
                              R"({"source_audio_asset_id": "voice-asset", "avatar_item_id": "face-item"})");
    EXPECT_EQ(created.status, 201) << created.text;
    const std::string id = created.body["job_id"];
    // The start answer already carries the final status, so the job is read back right after it.
    const auto started = call(*app, "POST", "/api/jobs/" + id + "/start", R"({"dry_run": false})");
    return {started, call(*app, "GET", "/api/jobs/" + id).body};
  }
  static Json artifact_json(const Json& job, const std::string& name) {
    return Json::parse(read_text(fs::path(job["artifact_dir"].get<std::string>()) / name));
  }
  static std::string run_log(const Json& job) {
    return read_text(fs::path(job["job_dir"].get<std::string>()) / "logs" / "run.log");
  }

  // Members are built in this order: data_dir needs root, and the engine needs data_dir. They are
  // destroyed in reverse, so the app goes first and the directory last; the constructor body runs
  // after all of them, when engine.url() is available.
  TempDir root;
  fs::path data_dir = root / "duix-data";
  tavirel_test::DuixEngineStandin engine{data_dir};
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(EngineJobTest, RendersOnceThenReusesTheCacheThenFollowsTheProfile) {
  auto [started, job] = run_job();
  ASSERT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(started.body["status"], "succeeded");
  const std::string job_id = job["job_id"];

  // What the engine was asked.
  const auto requests = engine.requests();
  ASSERT_EQ(engine.submits(), 1u);
  Json submit;
  // Keeps the body of the last submit among the recorded requests.
  for (const auto& r : requests)
    if (r["path"] == "/easy/submit") submit = r["body"];
  std::vector<std::string> submit_keys;
  for (const auto& [k, v] : submit.items()) submit_keys.push_back(k);
  // The submit body keeps the payload's fixed key order, with the job id as code.
  EXPECT_EQ(submit_keys, (std::vector<std::string>{"audio_url", "video_url", "code", "watermark_switch", "digital_auth",
                                                   "chaofen", "pn"}));
  EXPECT_EQ(submit["code"], job_id);
  EXPECT_EQ(submit["chaofen"], 0);
  // The default profile submits the plain avatar.mp4 variant.
  EXPECT_TRUE(submit["video_url"].get<std::string>().ends_with("/avatar.mp4"));
  EXPECT_EQ(requests.front()["query"]["code"], "duix-runtime-status-check");

  const Json report = artifact_json(job, "video_render_report.json")["duix"];
  EXPECT_EQ(report["media_validation"]["checked"], "ffprobe");
  EXPECT_EQ(report["result_cache"]["hit"], false);
  EXPECT_EQ(report["status"], 2);
  const std::string log = run_log(job);
  // Poll lines are logged with the engine's raw progress, not the mapped percent.
  for (const char* line : {"Duix service readiness check started", "Duix service ready", "Duix inputs staged audio=",
                           "Duix render submitted", "Duix poll status=1 progress=50 msg=rendering",
                           "Duix poll status=2 progress=100 msg=success"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(report["media_validation"]["source_audio_duration_seconds"], 2.0);

  // An identical job never reaches the engine.
  auto [again, second] = run_job();
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(engine.submits(), 1u);
  // The reused report names the first job as its cache source.
  const Json reused = artifact_json(second, "video_render_report.json")["duix"];
  EXPECT_EQ(reused["msg"], "复用 Duix 结果缓存");
  EXPECT_EQ(reused["result_cache"]["source_job_id"], job_id);

  // After the profile changes to "speed" the 544x960 variant is submitted.
  apply_runtime_settings(*app, settings({{"TAVIREL_DUIX_RENDER_PROFILE", "speed"}}));
  // The profile change makes a new cache key, so this job submits again, with the 544x960 speed
  // variant of the video.
  auto [speed, third] = run_job();
  ASSERT_EQ(speed.status, 200) << speed.text;
  ASSERT_EQ(engine.submits(), 2u);
  const Json speed_report = artifact_json(third, "video_render_report.json")["duix"];
  EXPECT_TRUE(speed_report["request"]["video_url"].get<std::string>().ends_with("/avatar-speed-544x960.mp4"));
  EXPECT_EQ(speed_report["render_profile"]["reason"], "user_speed");
}

TEST_F(EngineJobTest, FailingEngineAnswersFailTheJob) {
  // Each failure gives a 400 whose detail equals the job's error, and status.json stays at
  // progress 40 with "Video render failed".
  const auto fails_with = [&](const Json& behaviour, const std::string& message) {
    engine.set_behaviour(behaviour);
    auto [started, job] = run_job();
    EXPECT_EQ(started.status, 400) << started.text;
    EXPECT_EQ(started.body["detail"], message);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], message);
    const Json status = Json::parse(read_text(fs::path(job["job_dir"].get<std::string>()) / "status.json"));
    EXPECT_EQ(status["progress"], 40);
    EXPECT_EQ(status["message"], "Video render failed");
  };
  fails_with({{"submit", {{"code", 10001}, {"msg", "busy"}}}}, "Duix submit failed code=10001 msg=busy");
  fails_with({{"final", {{"status", 3}, {"msg", "no face found"}}}}, "Duix render failed: no face found");
  fails_with({{"query", {{"raw_body", "<html>oops</html>"}}}}, "Duix API returned invalid JSON: <html>oops</html>");
  // A result path with ".." is reduced to its file name, and three places are searched: temp/,
  // result/ and the data directory itself.
  fails_with({{"result", "/code/data/../outside.mp4"}},
             "Duix result file was not found; checked " + (data_dir / "temp/outside.mp4").string() + ", " +
                 (data_dir / "result/outside.mp4").string() + ", " + (data_dir / "outside.mp4").string());
}

TEST_F(EngineJobTest, AVideoWithoutAudioIsRebuiltFromTheRawAvi) {
  // The engine returns video with no audio; the job still succeeds by remuxing the raw AVI, and
  // the output holds two streams.
  engine.set_behaviour({{"result", "video_only"}});
  auto [started, job] = run_job();
  ASSERT_EQ(started.status, 200) << started.text;
  const Json report = artifact_json(job, "video_render_report.json")["duix"];
  ASSERT_TRUE(report.contains("result_recovery"));
  EXPECT_EQ(report["result_recovery"]["method"], "raw_avi_ffmpeg_remux");
  EXPECT_TRUE(report["result_recovery"]["reason"].get<std::string>().starts_with(
      "Duix result is not a valid media file with an audio stream: "));
  EXPECT_EQ(report["media_validation"]["checked"], "ffprobe");
  EXPECT_EQ(tavirel_test::probe_media(fs::path(job["artifact_dir"].get<std::string>()) / "generated_video.mp4")["streams"].size(),
            2u);
}

TEST_F(EngineJobTest, AnEngineThatIsNotThereFailsTheJobWithTheProvidersWords) {
  // An unreachable engine gives a 500, unlike the 400 for engine replies, with the provider's
  // not-ready message as the job error.
  apply_runtime_settings(*app, settings({{"TAVIREL_DUIX_SERVICE_URL", tavirel_test::refused_url() + "/"}}));
  auto [started, job] = run_job();
  EXPECT_EQ(started.status, 500);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_TRUE(job["error"].get<std::string>().starts_with("External Duix service is not ready at http://127.0.0.1:"));
}

// ---- the runtime status route

namespace {

// A request with a query string, through the application's route table.
tavirel_test::Answer get(App& app, const std::string& target) {
  // Unlike call(), this keeps the query string: the target is split into path and query and
  // handled by a Server in process, with no socket.
  const http::Target parsed = http::parse_target(target);
  http::Request rq("GET", parsed.path);
  rq.set_headers({{"Host", "127.0.0.1:8001"}});
  rq.set_query(parsed.query);
  const http::Response r = http::Server(app.router, app.cors, {}).handle(rq);
  return {r.status, r.body, parse_json(r.body)};
}

class StatusRouteTest : public ::testing::Test {
 protected:
  std::unique_ptr<App> app_for(std::map<std::string, std::string> extra) {
    // Every app's engine is the fake server, unless the caller passed its own URL.
    extra.emplace("TAVIREL_DUIX_SERVICE_URL", engine.url());
    return create_app(*tavirel_test::settings_in(root.path(), extra));
  }
  TempDir root;
  tavirel_test::FakeHttpServer engine;
};

// Flattens the checks into "key=status" strings, keeping their order.
std::vector<std::string> statuses(const Json& report) {
  std::vector<std::string> out;
  for (const auto& c : report["checks"]) out.push_back(c["key"].get<std::string>() + "=" + c["status"].get<std::string>());
  return out;
}

}  // namespace

TEST_F(StatusRouteTest, OnMacos) {
  // On the default platform the status is unsupported in managed mode with six checks. The quick
  // and full answers are byte-identical, POST gets 405, and the engine is never contacted.
  auto app = app_for({});
  const auto answer = call(*app, "GET", "/api/runtime/duix/status");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["status"], "unsupported");
  EXPECT_EQ(answer.body["ready"], false);
  EXPECT_EQ(answer.body["runtime_mode"], "managed");
  EXPECT_EQ(answer.body["checks"].size(), 6u);
  EXPECT_TRUE(answer.text.starts_with(R"({"status":"unsupported","ready":false,"runtime_mode":"managed")"));
  EXPECT_EQ(get(*app, "/api/runtime/duix/status?mode=quick").text, answer.text);
  EXPECT_EQ(call(*app, "POST", "/api/runtime/duix/status").status, 405);
  EXPECT_EQ(engine.count(), 0u);
}

TEST_F(StatusRouteTest, OnWindowsAgainstTheStandins) {
  tavirel_test::HostStandin host;
  host.add_distro("Tavirel-Duix");
  engine.answer(500, "{}");  // the engine is not up
  auto managed = app_for({{"TAVIREL_PLATFORM", "windows"}});
  // Seven checks in full mode: the host checks pass, and the container and API are missing, with
  // the 500 reported in the API message.
  Json full = get(*managed, "/api/runtime/duix/status?mode=full").body;
  EXPECT_EQ(statuses(full), (std::vector<std::string>{"windows_platform=ok", "wsl2=ok", "wsl_distro=ok",
                                                      "docker_engine=ok", "wsl_gpu=ok", "duix_container=missing",
                                                      "duix_api=missing"}));
  EXPECT_EQ(full["checks"][6]["message"], "Duix API 未就绪：HTTP Error 500: Internal Server Error");
  // Counted so the docker invocations of the next two requests can be compared.
  const std::size_t docker_runs = host.calls_of("docker").size();
  // Only the exact "quick" is the quick status.
  EXPECT_EQ(statuses(get(*managed, "/api/runtime/duix/status?mode=Quick").body)[3], "docker_engine=ok");
  const Json quick = get(*managed, "/api/runtime/duix/status?mode=quick").body;
  EXPECT_EQ(statuses(quick)[3], "docker_engine=unknown");
  EXPECT_EQ(quick["actions"], Json::array({"启动 Duix 数字人渲染服务"}));
  // Over the two requests above, docker was invoked twice more.
  EXPECT_EQ(host.calls_of("docker").size(), docker_runs + 2);

  // Code 10004 counts as ready here, as in the client's readiness probe.
  engine.answer(200, R"({"code": 10004, "msg": "task not found"})");
  EXPECT_EQ(call(*managed, "GET", "/api/runtime/duix/status").body["status"], "ready");
  // The managed app is released before the external one is created.
  managed.reset();
  auto external = app_for({{"TAVIREL_PLATFORM", "windows"}, {"TAVIREL_DUIX_RUNTIME_MODE", "external"}});
  const Json report = get(*external, "/api/runtime/duix/status?mode=quick").body;
  // In external mode, only the API is checked.
  EXPECT_EQ(statuses(report), std::vector<std::string>{"duix_api=ok"});
  EXPECT_EQ(report["checks"][0]["label"], "外部 Duix API");
}

TEST_F(StatusRouteTest, ReleasePrivacyHidesTheEngine) {
  // With release privacy on, the names and the log path are replaced by generic ones, a check key
  // is renamed, and "Duix" appears nowhere in the report.
  auto app = app_for({{"TAVIREL_RELEASE_PRIVACY", "true"}});
  const Json report = call(*app, "GET", "/api/runtime/duix/status").body;
  EXPECT_EQ(report["service_url"], "Tavirel Runtime");
  EXPECT_EQ(report["distro_name"], "Tavirel Runtime");
  EXPECT_EQ(report["container_name"], "Tavirel Runtime");
  EXPECT_EQ(report["log_path"], "data/logs/runtime/runtime.log");
  EXPECT_EQ(report["checks"][4]["key"], "runtime_container");
  EXPECT_EQ(report.dump().find("Duix"), std::string::npos);
}

// The whole road through the routes: the engine's lip-synced video becomes a final video.
TEST_F(EngineJobTest, TheRenderedVideoBecomesAFinalVideo) {
  const auto [started, job] = run_job();
  ASSERT_EQ(started.status, 200) << started.text;
  ASSERT_EQ(started.body["status"], "succeeded") << started.text;
  const auto created = call(*app, "POST", "/api/final-video-jobs",
                            Json{{"source_video_job_id", job["job_id"]}, {"script_text", "今天天气很好。"}}.dump());
  ASSERT_EQ(created.status, 201) << created.text;
  const std::string final_job = created.body["job_id"];
  const auto composed = call(*app, "POST", "/api/jobs/" + final_job + "/start", R"({"dry_run": false})");
  ASSERT_EQ(composed.status, 200) << composed.text;
  EXPECT_EQ(composed.body["status"], "succeeded");
  // The artifact directory comes from the creation answer and must hold the subtitled video and
  // its manifest.
  const fs::path artifacts = created.body["artifact_dir"].get<std::string>();
  EXPECT_TRUE(fs::exists(artifacts / "final_subtitled_video.mp4"));
  EXPECT_TRUE(fs::exists(artifacts / "final_manifest.json"));
}
