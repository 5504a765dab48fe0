// The avatar render flow over fakes: progress, the report, the render cache, the ready provider's
// use and release, and the legacy start path through the host stand-in's PowerShell.
#include <gtest/gtest.h>

#include "avatar/duix_fakes.hpp"
#include "fixtures/host_standin/host_standin.hpp"
#include "support/loopback_http.hpp"
#include "support/process_fakes.hpp"
#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/core/files.hpp"

using namespace tavirel_api;
using tavirel_test::error_of;
using tavirel_test::FakeJsonClient;
using tavirel_test::FakeProvider;
using tavirel_test::FakeTime;
using tavirel_test::keys_of;
using tavirel_test::RecordingContext;
using tavirel_test::task_answer;
using tavirel_test::TempDir;
using tavirel_test::read_text;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

// Each test starts with a voice file and a face video under a temporary root, and a fake engine
// that accepts one submit and then answers two task queries: first status 1 at 30 percent, then
// status 2 naming out.mp4 as the result.
class RenderTest : public ::testing::Test {
 protected:
  RenderTest() {
    write_text(root / "voice.wav", "voice");
    write_text(root / "face.mp4", "face");
    // The fake engine leaves its result where the data folder keeps task results.
    client->submit = [this](const Json& payload) {
      submitted.push_back(payload);
      write_text(data_dir / "temp" / "out.mp4", "rendered by the engine");
      return Json{{"code", 10000}, {"msg", "ok"}};
    };
    client->answer_queries({task_answer({{"status", 1}, {"progress", 30}, {"msg", "working"}}),
                            task_answer({{"status", 2}, {"progress", 100}, {"msg", "ok"}, {"result", "out.mp4"}})});
  }

  // Builds an adapter over fresh settings. Because `emplace` does nothing for a key already
  // present, any value the caller passes in `extra` wins over these defaults. With `with_provider`
  // false no runtime manager is set, which sends `render` down the legacy start path.
  std::shared_ptr<DuixAvatarAdapter> adapter(std::map<std::string, std::string> extra = {}, bool with_provider = true) {
    extra.emplace("TAVIREL_DUIX_DATA_DIR", data_dir.string());
    // Empty FFprobe and FFmpeg paths make both tools unavailable. The report then says ffprobe is
    // unavailable, and an empty result cannot be recovered from the raw AVI.
    extra.emplace("TAVIREL_FFPROBE_EXE", "");
    extra.emplace("TAVIREL_FFMPEG_EXE", "");
    // The trailing slash is kept: the report's service_url and the legacy error messages repeat
    // this exact string.
    extra.emplace("TAVIREL_DUIX_SERVICE_URL", "http://127.0.0.1:8383/");
    settings = tavirel_test::settings_in(root.path(), extra);
    DuixAvatarAdapterOptions options;
    options.http_client = client;
    // Sleep and the monotonic clock come from FakeTime, so polling the task queries costs no real
    // time.
    options.sleep = time.sleep();
    options.monotonic_clock = time.clock();
    if (with_provider) options.runtime_manager = provider;
    return std::make_shared<DuixAvatarAdapter>(settings, options);
  }

  TempDir root;
  fs::path data_dir = root / "duix-data";
  std::shared_ptr<FakeJsonClient> client = std::make_shared<FakeJsonClient>();
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  // Filled by `adapter()`. It stays null until a test calls it.
  std::shared_ptr<const Settings> settings;
  FakeTime time;
  std::vector<Json> submitted;
};

}  // namespace

TEST_F(RenderTest, RendersReportsAndCachesThenReusesTheCache) {
  auto a = adapter();
  RecordingContext first("job-1", root / "job-1" / "artifacts");
  const DuixAvatarRenderResult result = a->render(first.context, root / "voice.wav", root / "face.mp4");
  const fs::path output = root / "job-1" / "artifacts" / "generated_video.mp4";
  EXPECT_EQ(result.video_path, output.string());
  EXPECT_EQ(read_text(output), "rendered by the engine");
  // Six progress reports, in rising order, for one full render with a provider.
  EXPECT_EQ(first.percents(), (std::vector<int>{41, 42, 45, 48, 60, 95}));
  EXPECT_EQ(first.lines[0].message, "Checking Duix service");
  EXPECT_EQ(first.lines[0].log, "Duix service readiness check started");
  EXPECT_EQ(first.lines[1].log, "Duix service ready");
  EXPECT_EQ(first.lines[2].message, "Duix inputs staged");
  // The staged-inputs log line names the same audio and video URLs that went to the engine, so the
  // two can be matched in the logs.
  EXPECT_EQ(*first.lines[2].log, "Duix inputs staged audio=" + submitted[0]["audio_url"].get<std::string>() +
                                     " video=" + submitted[0]["video_url"].get<std::string>());
  EXPECT_EQ(first.lines[3].message, "Duix render submitted");
  // A managed provider is ensured once before the render and released once after it.
  EXPECT_EQ(provider->ensured, 1);
  EXPECT_EQ(provider->released, 1);

  const Json& report = result.report;
  // The report's keys come in this fixed order. The final status, progress, msg and result come
  // from the engine's last task answer, and the adapter's own fields come before them.
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"provider", "service_url", "request", "render_profile", "avatar_cache",
                                      "audio_staging", "media_validation", "result_cache", "status", "progress", "msg",
                                      "result", "resolved_result_path"}));
  EXPECT_EQ(report["service_url"], "http://127.0.0.1:8383/");
  EXPECT_EQ(report["request"], submitted[0]);
  EXPECT_EQ(report["result_cache"]["hit"], false);
  EXPECT_EQ(report["resolved_result_path"], (data_dir / "temp" / "out.mp4").string());
  // 22 is the byte length of "rendered by the engine", the text the fake engine wrote.
  EXPECT_EQ(report["media_validation"], (Json{{"checked", "file"}, {"size_bytes", 22}, {"ffprobe", "unavailable"}}));

  // The same inputs again: the cache answers, the engine and the provider are not asked.
  RecordingContext second("job-2", root / "job-2" / "artifacts");
  // The GET count is taken first so the next assertion can show that a cache hit sends no task
  // query at all.
  const auto queries = client->get_urls.size();
  const DuixAvatarRenderResult again = a->render(second.context, root / "voice.wav", root / "face.mp4");
  EXPECT_EQ(client->get_urls.size(), queries);
  EXPECT_EQ(submitted.size(), 1u);
  // A cache hit reports no progress and writes no log lines.
  EXPECT_TRUE(second.lines.empty());
  EXPECT_EQ(provider->ensured, 1);
  EXPECT_EQ(provider->released, 1);
  // The cache report has no media_validation, result or resolved_result_path, because nothing was
  // rendered or checked this time.
  EXPECT_EQ(keys_of(again.report),
            (std::vector<std::string>{"provider", "service_url", "request", "render_profile", "avatar_cache",
                                      "audio_staging", "result_cache", "status", "progress", "msg"}));
  EXPECT_EQ(again.report["msg"], "复用 Duix 结果缓存");
  EXPECT_EQ(again.report["result_cache"]["source_job_id"], "job-1");
  // The request in the cached report carries the new job's id, not the id of the job that filled
  // the cache.
  EXPECT_EQ(again.report["request"]["code"], "job-2");
  // The cached video is copied into the second job's own artifacts folder.
  EXPECT_EQ(read_text(root / "job-2" / "artifacts" / "generated_video.mp4"), "rendered by the engine");
}

TEST_F(RenderTest, TaskDataOverridesKeysInPlace) {
  // One query answer replaces the constructor's two. Status 2 right away ends the polling on the
  // first query.
  client->answer_queries({task_answer({{"status", 2}, {"provider", "engine"}, {"result", "out.mp4"}})});
  auto a = adapter();
  RecordingContext job("job-1", root / "job" / "artifacts");
  const Json report = a->render(job.context, root / "voice.wav", root / "face.mp4").report;
  // The engine's task data is merged into the report. An existing key such as provider keeps its
  // first position and takes the engine's value.
  EXPECT_EQ(report.begin().key(), "provider");
  EXPECT_EQ(report["provider"], "engine");
}

TEST_F(RenderTest, MissingInputsFailFirst) {
  auto a = adapter();
  RecordingContext job("job-1", root / "job" / "artifacts");
  // The audio is checked before the video, and both checks run before any progress, log line or
  // provider call.
  EXPECT_EQ(error_of<DuixAvatarUnavailableError>([&] { a->render(job.context, root / "none.wav", root / "none.mp4"); }),
            "Source audio file does not exist: " + (root / "none.wav").string());
  EXPECT_EQ(error_of<DuixAvatarUnavailableError>([&] { a->render(job.context, root / "voice.wav", "rel/none.mp4"); }),
            "Avatar video file does not exist: rel/none.mp4");
  EXPECT_TRUE(job.lines.empty());
  EXPECT_EQ(provider->ensured, 0);
}

TEST_F(RenderTest, ProviderFailureAndReleaseAfterEveryOtherFailure) {
  auto a = adapter();
  RecordingContext job("job-1", root / "job" / "artifacts");
  // When ensure throws, its error reaches the caller unchanged, and release is skipped because
  // nothing was acquired.
  provider->on_ensure = [] { throw DuixRuntimeUnavailableError("External Duix service is not ready at x"); };
  EXPECT_EQ(error_of<DuixRuntimeUnavailableError>([&] { a->render(job.context, root / "voice.wav", root / "face.mp4"); }),
            "External Duix service is not ready at x");
  // Only the first progress report, 41, is sent before the provider is asked.
  EXPECT_EQ(job.percents(), std::vector<int>{41});
  EXPECT_EQ(provider->released, 0);

  provider->on_ensure = [] {};
  // Every engine-side failure below must still release the provider exactly once.
  const auto fails_with_one_release = [&](const std::string& expected) {
    const int before = provider->released;
    EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { a->render(job.context, root / "voice.wav", root / "face.mp4"); }),
              expected);
    EXPECT_EQ(provider->released, before + 1);
  };
  client->submit = [](const Json&) { return Json{{"code", 10001}, {"msg", "busy"}}; };
  fails_with_one_release("Duix submit failed code=10001 msg=busy");
  // Code 10000 with no message counts as an accepted submit.
  client->submit = [](const Json&) { return Json{{"code", 10000}}; };
  client->answer_queries({task_answer({{"status", 3}, {"msg", "no face"}})});
  fails_with_one_release("Duix render failed: no face");
  client->answer_queries({task_answer({{"status", 2}, {"result", "missing.mp4"}})});
  // A relative result name is looked for under temp, then result, then the data folder itself, and
  // the error lists all three paths in that order.
  fails_with_one_release("Duix result file was not found; checked " + (data_dir / "temp/missing.mp4").string() + ", " +
                         (data_dir / "result/missing.mp4").string() + ", " + (data_dir / "missing.mp4").string());
  // An empty result and no FFmpeg for the raw AVI.
  write_text(data_dir / "temp" / "empty.mp4", "");
  // An absolute result path under /code/data is read as the same path inside the local data
  // folder.
  client->answer_queries({task_answer({{"status", 2}, {"result", "/code/data/temp/empty.mp4"}})});
  fails_with_one_release("Duix result file is empty: " + (data_dir / "temp/empty.mp4").string() +
                         "; raw AVI recovery skipped because FFmpeg is unavailable");
}

// When release throws after a failed render, the caller still sees the render's error and not the
// release error.
TEST_F(RenderTest, AFailedReleaseDoesNotHideTheRenderError) {
  auto a = adapter();
  RecordingContext job("job-1", root / "job" / "artifacts");
  provider->on_release = [] { throw std::runtime_error("release failed"); };
  client->submit = [](const Json&) { return Json{{"code", 10001}, {"msg", "busy"}}; };
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { a->render(job.context, root / "voice.wav", root / "face.mp4"); }),
            "Duix submit failed code=10001 msg=busy");
}

// After a successful render a failing release is rethrown to the caller, but the video has already
// been written to the job's artifacts.
TEST_F(RenderTest, ReleaseErrorAfterSuccessLeavesRender) {
  auto a = adapter();
  RecordingContext job("job-1", root / "job" / "artifacts");
  provider->on_release = [] { throw std::runtime_error("release failed"); };
  EXPECT_EQ(error_of<std::runtime_error>([&] { a->render(job.context, root / "voice.wav", root / "face.mp4"); }),
            "release failed");
  EXPECT_TRUE(fs::exists(root / "job" / "artifacts" / "generated_video.mp4"));
}

TEST_F(RenderTest, ExternalProviderHasNoRelease) {
  // A provider that is not managed is only ensured. Its runtime is never released.
  provider->managed = false;
  auto a = adapter();
  RecordingContext job("job-1", root / "job" / "artifacts");
  a->render(job.context, root / "voice.wav", root / "face.mp4");
  EXPECT_EQ(provider->ensured, 1);
  EXPECT_EQ(provider->released, 0);
}

TEST_F(RenderTest, SettingsAndProviderAreReadOnceAtTheStart) {
  auto a = adapter();
  RecordingContext job("job-1", root / "job" / "artifacts");
  auto other = std::make_shared<FakeProvider>();
  const auto replaced = tavirel_test::settings_in(root.path(), {{"TAVIREL_DUIX_DATA_DIR", (root / "elsewhere").string()},
                                                               {"TAVIREL_DUIX_SERVICE_URL", "http://other:1"}});
  // A settings change while the engine works applies to the next render.
  provider->on_ensure = [&] {
    a->set_settings(replaced);
    a->set_runtime_manager(other);
  };
  const Json report = a->render(job.context, root / "voice.wav", root / "face.mp4").report;
  EXPECT_EQ(report["service_url"], "http://127.0.0.1:8383/");
  EXPECT_EQ(provider->released, 1);
  EXPECT_EQ(other->released, 0);
  // 27 is the length of "/code/data/cache/duix/audio". Staged audio sits in the data folder's
  // cache as seen from /code/data.
  EXPECT_EQ(report["request"]["audio_url"].get<std::string>().substr(0, 27), "/code/data/cache/duix/audio");
  // The replacement data folder is never created by this render.
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
  // The replacement becomes visible once the render has finished, for the next call.
  EXPECT_EQ(a->settings(), replaced);
}

// ---- the legacy start path (no provider)

TEST_F(RenderTest, LegacyStartPath) {
  tavirel_test::HostStandin host;
  RecordingContext job("job-1", root / "job" / "artifacts");
  // With auto-start off and the API unreachable, the render fails right away. The message carries
  // the configured service URL instead of the probe's own error text.
  auto off = adapter({{"TAVIREL_DUIX_AUTO_START", "false"}}, false);
  client->ready = []() -> Json { throw DuixAvatarUnavailableError("Duix API is not reachable: refused"); };
  EXPECT_EQ(error_of<DuixAvatarUnavailableError>([&] { off->render(job.context, root / "voice.wav", root / "face.mp4"); }),
            "Duix API is not reachable at http://127.0.0.1:8383/");

  const fs::path script = root / "start-duix.ps1";
  // Auto-start on with a script path that does not exist yet. The existence check comes before any
  // PowerShell run.
  auto on = adapter({{"TAVIREL_DUIX_START_SCRIPT", script.string()}}, false);
  EXPECT_EQ(error_of<DuixAvatarUnavailableError>([&] { on->render(job.context, root / "voice.wav", root / "face.mp4"); }),
            "Duix start script does not exist: " + script.string());
  // A script that exits non-zero and prints nothing gives "no output" as the failure text.
  write_text(script, "exit 4\n");
  EXPECT_EQ(error_of<DuixAvatarUnavailableError>([&] { on->render(job.context, root / "voice.wav", root / "face.mp4"); }),
            "Duix startup failed: no output");
  // The script runs through powershell with the execution policy bypassed for this one file.
  EXPECT_EQ(host.calls_of("powershell").back(),
            (std::vector<std::string>{"-ExecutionPolicy", "Bypass", "-File", script.string()}));
  // The script now succeeds, but every readiness probe still fails, so the render stops after
  // startup.
  write_text(script, "echo started\n");
  EXPECT_EQ(error_of<DuixAvatarUnavailableError>([&] { on->render(job.context, root / "voice.wav", root / "face.mp4"); }),
            "Duix startup completed but API is not reachable at http://127.0.0.1:8383/");

  // The script brings the engine up: the render goes on.
  int probes = 0;
  // The first probe fails, which triggers the start script. The probe after it returns 10004,
  // which counts as ready.
  client->ready = [&]() -> Json {
    if (++probes == 1) throw DuixAvatarUnavailableError("Duix API is not reachable: refused");
    return Json{{"code", 10004}};
  };
  EXPECT_EQ(on->render(job.context, root / "voice.wav", root / "face.mp4").report["status"], 2);
  const std::size_t runs = host.calls_of("powershell").size();
  // Already answering: no script runs.
  RecordingContext next("job-2", root / "job-2" / "artifacts");
  // A different voice file gives a cache miss, so this render really reaches the readiness check.
  write_text(root / "voice2.wav", "other voice");
  client->answer_queries({task_answer({{"status", 2}, {"result", "out.mp4"}})});
  on->render(next.context, root / "voice2.wav", root / "face.mp4");
  EXPECT_EQ(host.calls_of("powershell").size(), runs);
}
