// The application core: factory, settings life cycle, model-engine settings and desktop routes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/app/desktop.hpp"
#include "tavirel_api/app/model_engine_settings.hpp"
#include "tavirel_api/app/settings_lifecycle.hpp"
#include "tavirel_api/config/env_file.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::call;
using tavirel_test::ScopedEnv;
using tavirel_test::TempDir;
using tavirel_test::read_text;
using tavirel_test::write_text;

namespace {

// The keys of the written entries that the process environment must not shadow in these tests.
const char* ENGINE_KEYS[] = {"TAVIREL_VOICE_ENGINE", "TAVIREL_ASR_ENGINE", "TAVIREL_SUBTITLE_ALIGNMENT_MODE",
                             "TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "TAVIREL_DATA_DIR",
                             "TAVIREL_RUNTIME_DIR", "TAVIREL_MAX_PARALLEL_WORKFLOWS"};

// Fixture for every test here: a fresh temporary project root, plus the keys in ENGINE_KEYS
// removed from the process environment for as long as the fixture holds their guards, so values
// written to root/.env.local are not shadowed.
class AppTest : public ::testing::Test {
 protected:
  // Each ScopedEnv built with std::nullopt unsets its key. The guards live in `cleared` so the
  // keys stay unset until the fixture itself is destroyed.
  AppTest() {
    for (const char* key : ENGINE_KEYS) cleared.push_back(std::make_unique<ScopedEnv>(key, std::nullopt));
  }

  // Reads the process environment at the moment of each call, so a ScopedEnv set inside a test is
  // seen. It forces the project root to the temporary directory and the platform to macos; tests
  // that need windows build their own Settings.
  Settings settings() {
    EnvMap env = process_environment();
    env["TAVIREL_PROJECT_ROOT"] = root.path().string();
    env["TAVIREL_PLATFORM"] = "macos";
    return Settings::from_env(env);
  }

  // The key fills model_key, model_id and install_dir, and model.bin is the one required file.
  // With installed set, model.bin is written into the directory ModelRegistry reports for that
  // key, so the registry finds every required file. The dereference relies on the manifest just
  // written being found.
  void write_manifest(const Settings& s, const std::string& key, bool installed) {
    Json manifest = {{"model_key", key},       {"model_id", key},         {"model_type", "tts"},
                     {"install_dir", key},     {"supported_platforms", {"windows", "macos"}},
                     {"required_files", {"model.bin"}}, {"runner", "r"}, {"recommended_device", "cuda"}};
    // The manifest lands in models_dir/manifests/<key>.json, where the registry looks it up by
    // key.
    write_text(s.models_dir / "manifests" / (key + ".json"), manifest.dump());
    // Engines keep their models where their own settings say; ask the registry where that is.
    if (installed) write_text(std::filesystem::path(ModelRegistry(s).get_model_status(key)->model_dir) / "model.bin", "x");
  }

  // Temporary project root; settings(), the manifests and .env.local all live under it.
  TempDir root;
  // Owns the guards that keep ENGINE_KEYS unset for the whole test.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

}  // namespace

// The factory creates the projects folder and the database file and builds the store and model
// services. A second create_app on the same root, made while the first app is alive, must throw
// DataDirLockedError.
TEST_F(AppTest, FactoryBuildsStateAndDatabaseAndLocksTheDataDirectory) {
  auto app = create_app(settings());
  auto s = app->state.settings.get();
  EXPECT_TRUE(std::filesystem::is_directory(s->projects_dir));
  EXPECT_TRUE(std::filesystem::is_regular_file(s->database_path));
  EXPECT_TRUE(app->state.store.get());
  EXPECT_TRUE(app->state.models.get());
  // The body is compared as exact text, so key order and spacing are part of what the route must
  // keep.
  EXPECT_EQ(call(*app, "GET", "/api/health").text, R"({"status":"ok","product":"Tavirel","api_version":"0.1.0"})");
  EXPECT_EQ(call(*app, "GET", "/api/models").text, "[]");

  // A second application on the same data directory is refused before it changes anything.
  write_text(root / ".env.local", "TAVIREL_VOICE_ENGINE=index_tts2\n");
  EXPECT_THROW(create_app(settings()), DataDirLockedError);
  EXPECT_EQ(read_text(root / ".env.local"), "TAVIREL_VOICE_ENGINE=index_tts2\n");
}

// On a fresh app each listed GET returns 200 with an empty array. Then one write per service: a
// project, a voice category, a job and its start. Unknown ids give 404, and PUT on the known
// /api/assets path gives 405 rather than 404.
TEST_F(AppTest, EveryBuiltServiceAnswersThroughTheRouteTable) {
  auto app = create_app(settings());
  const std::pair<const char*, const char*> reads[] = {
      {"/api/projects", "[]"}, {"/api/assets", "[]"}, {"/api/libraries/voice/categories", "[]"},
      {"/api/libraries/avatar/items", "[]"}, {"/api/models", "[]"}, {"/api/jobs", "[]"},
  };
  for (const auto& [path, body] : reads) {
    auto r = call(*app, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.text, body) << path;
  }
  auto created = call(*app, "POST", "/api/projects", R"({"name":"demo"})");
  ASSERT_EQ(created.status, 201) << created.text;
  // The id from the 201 body is needed for the per-project workspace route.
  const std::string id = created.body["project_id"];
  EXPECT_EQ(call(*app, "GET", "/api/projects/" + id + "/workspace").status, 200);
  // A non-ASCII category name sends UTF-8 through the JSON body.
  EXPECT_EQ(call(*app, "POST", "/api/libraries/voice/categories", R"({"name":"旁白"})").status, 201);
  EXPECT_EQ(call(*app, "GET", "/api/assets/none/content").status, 404);
  EXPECT_EQ(call(*app, "GET", "/api/temp-assets/x/content").status, 404);
  const auto job = call(*app, "POST", "/api/jobs", R"({"script_text":"s"})");
  ASSERT_EQ(job.status, 201) << job.text;
  EXPECT_EQ(call(*app, "POST", "/api/jobs/" + job.body["job_id"].get<std::string>() + "/start", "{}").status, 200);
  EXPECT_EQ(call(*app, "PUT", "/api/assets").status, 405);
}

// One object implements both the transcriber and clip-processor interfaces, so it can fill both
// AppParts slots. transcribe sleeps 200 ms between the two counters, so started is 1 and finished
// is 0 while the task runs; prepare returns an empty object.
class SlowTranscriber : public VoiceReferenceTranscriber, public VoiceReferenceClipProcessor {
 public:
  std::atomic<int> started{0}, finished{0};
  Json transcribe(const std::filesystem::path&, const std::string&) override {
    ++started;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ++finished;
    return Json{{"transcript_text", "你好"}};
  }
  Json prepare(const std::filesystem::path&, const std::string&) override { return Json::object(); }
};

// A voice_reference asset starts background transcription. The test waits until the task has
// begun, then destroys the app and checks the task had finished and written its outcome by the
// time reset returned.
TEST_F(AppTest, DestroyingTheAppWaitsForBackgroundWork) {
  auto slow = std::make_shared<SlowTranscriber>();
  AppParts parts;
  parts.assets.audio_reference_processor = slow;
  parts.assets.voice_reference_transcriber = slow;
  auto app = create_app(settings(), parts);
  auto assets = app->state.assets.get();
  // The test holds its own shared_ptr to the store, so it outlives the app and can be read after
  // reset.
  auto store = app->state.store.get();
  const AssetRecord asset = assets->create_asset({"v.wav", std::nullopt, std::nullopt, "voice_reference"}, "RIFF");
  // Polls up to 2000 × 1 ms for started. Resetting before the task begins would leave finished at
  // 0 for a different reason and prove nothing about waiting.
  for (int i = 0; i < 2000 && slow->started == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  app.reset();
  // Nothing of the app's runs on after it: the task ended and its outcome is stored.
  EXPECT_EQ(slow->finished, 1);
  EXPECT_EQ(store->get_asset(asset.asset_id)->metadata["asr_status"], "succeeded");
}

TEST_F(AppTest, StartUpRemovesWhatAKilledServerLeftHalfWritten) {
  const Settings s = settings();
  const auto leftover = s.projects_dir / "p1" / ".project.json.tmp-0123456789ab";
  const auto kept = s.projects_dir / "p1" / ".project.json.tmp-notours";
  const auto upload = s.assets_dir / ".uploads" / "abc.part";
  const auto temp_upload = s.jobs_dir / "temp-assets" / ".uploads" / "def.part";
  for (const auto& p : {leftover, kept, upload, temp_upload}) write_text(p, "half");
  write_text(s.projects_dir / "p1" / "project.json", "{}");
  auto app = create_app(s);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_FALSE(std::filesystem::exists(upload));
  EXPECT_FALSE(std::filesystem::exists(temp_upload));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_TRUE(std::filesystem::exists(s.projects_dir / "p1" / "project.json"));
}

// migrate_legacy_voice_engine_default rewrites old engine defaults in .env.local exactly once and
// respects markers written by user choice.
TEST_F(AppTest, LegacyEngineDefaultsMigrateOnce) {
  // No file: nothing is written.
  Settings plain = settings();
  // With no .env.local, the settings come back equal and no file is created.
  EXPECT_EQ(migrate_legacy_voice_engine_default(plain), plain);
  EXPECT_FALSE(std::filesystem::exists(root / ".env.local"));

  // The unrelated keys A and B surround the engine lines, and one value is quoted, to check what
  // the rewrite preserves.
  write_text(root / ".env.local", "A=1\nTAVIREL_VOICE_ENGINE=index_tts2\nTAVIREL_ASR_ENGINE=\"whisper\"\n"
                                  "TAVIREL_SUBTITLE_ALIGNMENT_MODE=whisper\nB=2\n");
  // Traced: index_tts2 becomes index_tts1, and both whisper values become funasr, in place. The
  // quotes are dropped, A and B keep their positions, and the three _USER_SELECTED=0 markers are
  // appended at the end.
  Settings migrated = migrate_legacy_voice_engine_default(settings());
  EXPECT_EQ(migrated.voice_engine, VoiceEngine::index_tts1);
  EXPECT_EQ(migrated.asr_engine, AsrEngine::funasr);
  EXPECT_EQ(migrated.subtitle_alignment_mode, SubtitleAlignmentMode::funasr);
  EXPECT_EQ(read_text(root / ".env.local"),
            "A=1\nTAVIREL_VOICE_ENGINE=index_tts1\nTAVIREL_ASR_ENGINE=funasr\nTAVIREL_SUBTITLE_ALIGNMENT_MODE=funasr\nB=2\n"
            "TAVIREL_VOICE_ENGINE_USER_SELECTED=0\nTAVIREL_ASR_ENGINE_USER_SELECTED=0\n"
            "TAVIREL_SUBTITLE_ALIGNMENT_MODE_USER_SELECTED=0\n");
  // A second run finds the markers and must leave the file byte-for-byte the same.
  const std::string after = read_text(root / ".env.local");
  migrate_legacy_voice_engine_default(settings());
  EXPECT_EQ(read_text(root / ".env.local"), after);

  // A marker with any value, even empty, blocks its rule.
  for (const char* marker : {"1", "0", ""}) {
    write_text(root / ".env.local",
               std::string("TAVIREL_VOICE_ENGINE=index_tts2\nTAVIREL_VOICE_ENGINE_USER_SELECTED=") + marker + "\n");
    // Each marker value, including "1" and the empty string, keeps index_tts2 unchanged.
    EXPECT_EQ(migrate_legacy_voice_engine_default(settings()).voice_engine, VoiceEngine::index_tts2) << marker;
  }
}

// env_server_urls(env, list key L, single key S, defaults), traced case by case. No keys gives an
// empty list. L is split on commas, trimmed, and empty items are dropped, while a trailing slash
// is kept. S alone comes first, and the default u1 is dropped as its duplicate even though S ends
// in "//".
TEST_F(AppTest, ServerUrlLists) {
  const std::vector<std::string> defaults = {"https://u1.test", "https://u2.test", "https://u3.test"};
  struct Case {
    EnvMap env;
    std::vector<std::string> expected;
  };
  // With both keys, the defaults are appended when S names a default (case four) and not when it
  // does not (case five), and duplicates are removed each time.
  const Case cases[] = {
      {{}, {}},
      {{{"L", " https://a.test , ,https://b.test/ "}}, {"https://a.test", "https://b.test/"}},
      {{{"S", "https://u1.test//"}}, {"https://u1.test//", "https://u2.test", "https://u3.test"}},
      {{{"L", "https://x.test,https://u1.test"}, {"S", " https://u1.test "}},
       {"https://x.test", "https://u1.test", "https://u2.test", "https://u3.test"}},
      {{{"L", "https://s.test,https://x.test"}, {"S", "https://s.test"}}, {"https://s.test", "https://x.test"}},
  };
  for (const auto& c : cases) EXPECT_EQ(env_server_urls(c.env, "L", "S", defaults), c.expected);
}

// POST /api/settings/model-engine: a missing body and each out-of-range or unknown value return
// 422 and write nothing. "{}" writes every choice at its default, and a real change is both
// written and applied to the running state.
TEST_F(AppTest, ModelEngineUpdateWritesEveryChoiceAndReappliesSettings) {
  auto app = create_app(settings());
  EXPECT_EQ(call(*app, "POST", "/api/settings/model-engine").status, 422);
  EXPECT_FALSE(std::filesystem::exists(root / ".env.local"));

  // The refused values in order: beam size 0 and 11, nine parallel workflows, five heavy GPU jobs,
  // an unknown voice engine.
  for (const char* bad : {R"({"asr_beam_size":0})", R"({"asr_beam_size":11})", R"({"max_parallel_workflows":9})",
                          R"({"gpu_heavy_concurrency":5})", R"({"voice_engine":"other"})"}) {
    EXPECT_EQ(call(*app, "POST", "/api/settings/model-engine", bad).status, 422) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(root / ".env.local"));

  auto empty = call(*app, "POST", "/api/settings/model-engine", "{}");
  ASSERT_EQ(empty.status, 200) << empty.text;
  // Fifteen lines, in a fixed order, even for an empty request. The voice and ASR choices get
  // _USER_SELECTED=1, so the legacy migration will not touch them later; subtitle alignment has no
  // marker here.
  EXPECT_EQ(read_text(root / ".env.local"),
            "TAVIREL_VOICE_ENGINE=index_tts1\nTAVIREL_VOICE_ENGINE_USER_SELECTED=1\nTAVIREL_VOICE_PRECISION=fp16\n"
            "TAVIREL_AVATAR_ENGINE=duix\nTAVIREL_ASR_ENGINE=funasr\nTAVIREL_ASR_ENGINE_USER_SELECTED=1\n"
            "TAVIREL_ASR_COMPUTE_TYPE=float16\nTAVIREL_ASR_BEAM_SIZE=5\nTAVIREL_REWRITE_PROVIDER=tavirel\n"
            "TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS=10.0\nTAVIREL_DUIX_RENDER_PROFILE=auto\n"
            "TAVIREL_MAX_PARALLEL_WORKFLOWS=2\nTAVIREL_GPU_HEAVY_CONCURRENCY=1\nTAVIREL_FFMPEG_CONCURRENCY=2\n"
            "TAVIREL_BROWSER_CONCURRENCY=1\n");

  auto changed = call(*app, "POST", "/api/settings/model-engine",
                      R"({"voice_engine":"cosyvoice3","cosyvoice3_reference_duration_seconds":12,"max_parallel_workflows":4})");
  ASSERT_EQ(changed.status, 200);
  const Json body = changed.body;
  EXPECT_EQ(body["voice_engine"], "cosyvoice3");
  // The integer 12 in the request is stored and returned as the floating value 12.0.
  EXPECT_EQ(body["cosyvoice3_reference_duration_seconds"], 12.0);
  EXPECT_EQ(body["config_path"], (root.path() / ".env.local").string());
  EXPECT_NE(read_text(root / ".env.local").find("TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS=12.0\n"),
            std::string::npos);
  // The running server took the new record without a restart.
  EXPECT_EQ(app->state.settings.get()->max_parallel_workflows, 4);
  EXPECT_EQ(app->state.models.get()->settings().voice_engine, VoiceEngine::cosyvoice3);
}

// A ScopedEnv set after create_app still wins for the value reported back (index_tts2), while the
// file records the requested cosyvoice3.
TEST_F(AppTest, ProcessEnvironmentWinsOverTheWrittenFile) {
  auto app = create_app(settings());
  ScopedEnv env("TAVIREL_VOICE_ENGINE", "index_tts2");
  auto r = call(*app, "POST", "/api/settings/model-engine", R"({"voice_engine":"cosyvoice3"})");
  EXPECT_EQ(r.body["voice_engine"], "index_tts2");
  EXPECT_NE(read_text(root / ".env.local").find("TAVIREL_VOICE_ENGINE=cosyvoice3"), std::string::npos);
}

// available_engine_or_fallback(chosen, registry, map, default), traced. With no manifests the
// choice stays index_tts1. With cosyvoice3 and index_tts2 installed, the uninstalled index_tts1
// gives way to cosyvoice3, while an installed index_tts2 stays.
TEST_F(AppTest, EngineShownFallsBackToAnInstalledModel) {
  Settings s = settings();
  ModelRegistry registry(s);
  // Maps engine names to model keys: voice engines share their key's name, ASR engines do not.
  const EngineModelMap voice = {{"cosyvoice3", "cosyvoice3"}, {"index_tts1", "index_tts1"}, {"index_tts2", "index_tts2"}};
  const EngineModelMap asr = {{"whisper", "whisper_asr"}, {"funasr", "funasr_asr"}};
  // No manifest at all: unchanged.
  EXPECT_EQ(available_engine_or_fallback("index_tts1", registry, voice, "index_tts1"), "index_tts1");

  write_manifest(s, "cosyvoice3", true);
  write_manifest(s, "index_tts2", true);
  EXPECT_EQ(available_engine_or_fallback("index_tts1", registry, voice, "index_tts1"), "cosyvoice3");
  EXPECT_EQ(available_engine_or_fallback("index_tts2", registry, voice, "index_tts1"), "index_tts2");

  // funasr_asr has a manifest but no model.bin; with nothing else installed, funasr is kept. Once
  // whisper_asr is installed, funasr falls back to whisper.
  write_manifest(s, "funasr_asr", false);
  EXPECT_EQ(available_engine_or_fallback("funasr", registry, asr, "funasr"), "funasr");
  write_manifest(s, "whisper_asr", true);
  EXPECT_EQ(available_engine_or_fallback("funasr", registry, asr, "funasr"), "whisper");
}

TEST_F(AppTest, DesktopOperationsThroughStandInPrograms) {
  TempDir bin;
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  const auto args_file = bin / "args.txt";
  // `stand_in` rewrites the named script each time, so later calls replace both the recorded
  // arguments and the exit behaviour.
  auto stand_in = [&](const std::string& name, const std::string& body) {
    tavirel_test::write_script(bin.path(), name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                                    args_file.string() + "\n" + body);
  };
  EnvMap env = process_environment();
  env["TAVIREL_PROJECT_ROOT"] = root.path().string();
  env["TAVIREL_PLATFORM"] = "windows";
  Settings windows = Settings::from_env(env);
  Settings mac = settings();

  // Other platforms: the platform message, nothing run.
  stand_in("powershell.exe", "exit 0\n");
  // On macos both calls only return the platform message. args.txt never appears, so no script
  // ran.
  EXPECT_EQ(request_admin_desktop_duix_repair(mac).response.message,
            "当前平台不支持自动请求管理员权限，请手动以管理员身份运行 Tavirel。");
  EXPECT_EQ(request_windows_restart(mac).response.message, "当前平台不支持自动重启，请手动重启系统。");
  EXPECT_FALSE(std::filesystem::exists(args_file));

  {
    // A desktop exe path of only spaces counts as not launched from the desktop: nothing is
    // attempted and requires_desktop is set.
    ScopedEnv exe("TAVIREL_DESKTOP_EXE", "   ");
    auto r = request_admin_desktop_duix_repair(windows).response;
    EXPECT_FALSE(r.attempted);
    EXPECT_TRUE(r.requires_desktop);
    EXPECT_EQ(r.message, "当前不是由 Tavirel 桌面程序启动，无法自动请求管理员权限。");
  }
  {
    // A path to a file that does not exist gets its own message.
    ScopedEnv exe("TAVIREL_DESKTOP_EXE", (root / "missing.exe").string());
    EXPECT_EQ(request_admin_desktop_duix_repair(windows).response.message, "未找到 Tavirel.exe，无法自动请求管理员权限。");
  }
  // The apostrophe in the folder name exercises the quoting of the path in the PowerShell command.
  const auto desktop = root / "O'Neil" / "Tavirel.exe";
  write_text(desktop, "");
  ScopedEnv exe("TAVIREL_DESKTOP_EXE", desktop.string());
  {
    // The surrounding spaces are trimmed, so the pid reaches the command as --takeover-pid=4242.
    ScopedEnv pid("TAVIREL_DESKTOP_PID", " 4242 ");
    const auto outcome = request_admin_desktop_duix_repair(windows);
    EXPECT_FALSE(outcome.failure);
    const auto& r = outcome.response;
    EXPECT_TRUE(r.attempted);
    EXPECT_FALSE(r.requires_desktop);
    // The expected path uses backslashes and a PowerShell single-quoted literal, with each '
    // doubled, so …/O'Neil/… appears as '…\O''Neil\…'.
    std::string quoted = desktop.string();
    for (auto& c : quoted)
      if (c == '/') c = '\\';
    quoted = "'" + text::replace_all(quoted, "'", "''") + "'";
    EXPECT_EQ(read_text(args_file),
              "-NoProfile\n-ExecutionPolicy\nBypass\n-Command\n$ErrorActionPreference = 'Stop'; Start-Process "
              "-FilePath " + quoted + " -ArgumentList @('--duix-admin-repair', '--takeover-pid=4242') -Verb RunAs\n");
  }
  {
    // A process id that is not a number never reaches the command line.
    ScopedEnv pid("TAVIREL_DESKTOP_PID", "1'); calc; ('");
    // Traced: the non-numeric pid is dropped entirely, leaving only --duix-admin-repair in the
    // argument list.
    request_admin_desktop_duix_repair(windows);
    EXPECT_NE(read_text(args_file).find("-ArgumentList @('--duix-admin-repair') -Verb RunAs"), std::string::npos);
  }

  // A script body and the failure detail expected from it.
  struct Failure {
    std::string body, detail;
  };
  // Traced: trimmed stderr wins. With no output at all, the fixed message is used. stderr of only
  // spaces also gives the fixed message although stdout had text, and with no stderr the trimmed
  // stdout is used.
  const Failure failures[] = {
      {"echo canceled >&2; exit 1\n", "canceled"},
      {"exit 3\n", "请求管理员权限启动 Tavirel 失败，请确认 Windows 授权弹窗后重试。"},
      {"echo out; echo '   ' >&2; exit 1\n", "请求管理员权限启动 Tavirel 失败，请确认 Windows 授权弹窗后重试。"},
      {"echo ' only out '; exit 1\n", "only out"},
  };
  for (const auto& f : failures) {
    stand_in("powershell.exe", f.body);
    const auto outcome = request_admin_desktop_duix_repair(windows);
    EXPECT_EQ(outcome.failure, f.detail) << f.body;
  }

  // A restart runs shutdown.exe with /r /t 5; a non-zero exit gives the fixed failure message.
  stand_in("shutdown.exe", "exit 0\n");
  auto restart = request_windows_restart(windows);
  EXPECT_FALSE(restart.failure);
  EXPECT_TRUE(restart.response.attempted);
  EXPECT_EQ(restart.response.message, "Windows 即将重启，请保存其它应用中的工作。");
  EXPECT_EQ(read_text(args_file), "/r\n/t\n5\n");
  stand_in("shutdown.exe", "exit 1\n");
  EXPECT_EQ(request_windows_restart(windows).failure, "请求重启 Windows 失败，请稍后手动重启系统。");

  // The routes answer a failed program with status 500 and its words.
  auto app = create_app(windows);
  // Through the route, the script's stderr becomes the 500 detail, and a zero exit reports
  // attempted as true.
  stand_in("shutdown.exe", "echo 'access denied' >&2; exit 5\n");
  auto failed = call(*app, "POST", "/api/desktop/restart-windows");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["detail"], "access denied");
  stand_in("shutdown.exe", "exit 0\n");
  EXPECT_EQ(call(*app, "POST", "/api/desktop/restart-windows").body["attempted"], true);
}

