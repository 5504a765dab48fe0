#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/config/env_file.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/numbers.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using tavirel_test::ScopedEnv;
using tavirel_test::TempDir;
using tavirel_test::write_script;
using tavirel_test::write_text;

namespace {

// A fresh project root and a PATH without host probes, unless a test adds stand-ins.
class SettingsTest : public ::testing::Test {
 protected:
  // Members start in declared order, so tmp_ exists before root_ and path_ use it. PATH is
  // replaced for the test's lifetime and restored when path_ is destroyed.
  SettingsTest()
      : root_(fs::canonical(tmp_.path()) / "project"), path_("PATH", (tmp_.path() / "bin").string()) {
    fs::create_directories(root_);
    fs::create_directories(tmp_.path() / "bin");
  }

  // Entries in extra overwrite the two base keys, so a test can replace or blank TAVIREL_PLATFORM.
  EnvMap env(EnvMap extra = {}) const {
    EnvMap e{{"TAVIREL_PROJECT_ROOT", root_.string()}, {"TAVIREL_PLATFORM", "macos"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  Settings build(EnvMap extra = {}) const { return Settings::from_env(env(std::move(extra))); }
  // Returns the ConfigError message, or "no error" when building succeeds. Other exceptions pass
  // through.
  std::string error_of(EnvMap extra) const {
    try {
      build(std::move(extra));
    } catch (const ConfigError& e) {
      return e.what();
    }
    return "no error";
  }
  // The script lands in the folder PATH points at, so a probe run by that name executes body.
  void stand_in(const std::string& name, const std::string& body) { write_script(tmp_.path() / "bin", name, body); }

  TempDir tmp_;
  fs::path root_;
  ScopedEnv path_;
};

// rfind(r, 0) == 0 is a starts-with test. For example, "/t/project/data" with root "/t/project"
// gives "<root>/data", while other paths print in full.
std::string text_of(const fs::path& p, const fs::path& root) {
  const std::string s = p.string(), r = root.string();
  return s.rfind(r, 0) == 0 ? "<root>" + s.substr(r.size()) : s;
}
std::string text_of(const std::optional<fs::path>& p, const fs::path& root) {
  return p ? text_of(*p, root) : "null";
}
std::string text_of(const std::optional<std::string>& v, const fs::path&) { return v ? *v : "null"; }
std::string text_of(const std::string& v, const fs::path&) { return v; }
std::string text_of(std::int64_t v, const fs::path&) { return std::to_string(v); }
// format_g drops a zero fraction, so 10.0 prints as "10".
std::string text_of(double v, const fs::path&) { return format_g(v); }
std::string text_of(bool v, const fs::path&) { return v ? "true" : "false"; }
// Enumerations print their text name, such as "funasr", so the expected table can use the same
// words as the environment.
template <rec::Enumeration E>
std::string text_of(E v, const fs::path&) {
  return std::string(rec::to_text(v));
}
// MemoryMb tests like an optional, and an empty value prints as "null".
std::string text_of(const MemoryMb& v, const fs::path&) { return v ? std::to_string(*v) : "null"; }
// Unlike the readers test, there are no brackets, so {"a","b"} gives "a|b" and an empty list gives
// "".
std::string text_of(const std::vector<std::string>& v, const fs::path&) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

// Every field of the record by name, in declared order.
std::vector<std::pair<std::string, std::string>> fields(const Settings& s) {
  const fs::path& r = s.project_root;
// F pairs the member's name with its rendered value. The list order must match the expected table
// in EveryFieldDefault, which compares by position.
#define F(name) {#name, text_of(s.name, r)}
  return {F(project_root), F(platform), F(data_dir), F(projects_dir), F(jobs_dir), F(assets_dir), F(outputs_dir),
          F(logs_dir), F(database_path), F(runtime_dir), F(models_dir), F(tools_dir), F(envs_dir), F(python_env_dir),
          F(repos_dir), F(bailian_api_key), F(bailian_app_id), F(bailian_base_url), F(bailian_timeout_seconds),
          F(deepseek_api_key), F(deepseek_base_url), F(deepseek_model), F(deepseek_timeout_seconds),
          F(tavirel_ai_server_urls), F(tavirel_ai_timeout_seconds), F(tavirel_ai_access_token),
          F(tavirel_ai_activation_id), F(voice_engine), F(voice_precision),
          F(avatar_engine), F(asr_engine), F(asr_compute_type), F(asr_beam_size), F(subtitle_alignment_mode),
          F(rewrite_provider), F(cosyvoice3_model_dir), F(cosyvoice3_repo_dir), F(cosyvoice3_python),
          F(cosyvoice3_extra_path), F(cosyvoice3_timeout_seconds), F(cosyvoice3_reference_duration_seconds),
          F(index_tts2_model_dir), F(index_tts2_repo_dir), F(index_tts2_python), F(index_tts2_extra_path),
          F(index_tts2_timeout_seconds), F(index_tts1_model_dir), F(index_tts1_repo_dir), F(index_tts1_python),
          F(index_tts1_extra_path), F(index_tts1_timeout_seconds), F(asr_python), F(asr_extra_path),
          F(asr_timeout_seconds), F(primary_gpu_memory_total_mb), F(system_memory_total_mb), F(funasr_device),
          F(whisper_asr_model_dir), F(whisper_asr_model_file), F(media_download_timeout_seconds), F(ffmpeg_exe),
          F(ffprobe_exe), F(duix_service_url), F(duix_runtime_mode), F(duix_data_dir), F(duix_start_script),
          F(duix_auto_start), F(duix_render_profile), F(duix_render_pn), F(duix_low_resource_gpu_memory_mb),
          F(duix_low_resource_system_memory_mb), F(duix_request_timeout_seconds), F(duix_render_timeout_seconds),
          F(duix_runtime_command_timeout_seconds), F(duix_poll_interval_seconds), F(duix_idle_reclaim_delay_seconds),
          F(debug_artifacts), F(release_privacy), F(max_parallel_workflows), F(gpu_heavy_concurrency),
          F(ffmpeg_concurrency), F(browser_concurrency)};
#undef F
}

// Every default in declared order. With PATH empty, no probe runs, so memory fields are null and
// concurrency takes the small-host values.
TEST_F(SettingsTest, EveryFieldDefault) {
  const std::vector<std::pair<std::string, std::string>> expected{
      {"project_root", "<root>"},
      {"platform", "macos"},
      {"data_dir", "<root>/data"},
      {"projects_dir", "<root>/data/projects"},
      {"jobs_dir", "<root>/data/jobs"},
      {"assets_dir", "<root>/data/assets"},
      {"outputs_dir", "<root>/data/outputs"},
      {"logs_dir", "<root>/data/logs"},
      {"database_path", "<root>/data/tavirel.sqlite3"},
      {"runtime_dir", "<root>/runtime"},
      {"models_dir", "<root>/runtime/models"},
      {"tools_dir", "<root>/runtime/tools"},
      {"envs_dir", "<root>/runtime/envs"},
      {"python_env_dir", "<root>/runtime/envs/macos"},
      {"repos_dir", "<root>/runtime/repos"},
      {"bailian_api_key", "null"},
      {"bailian_app_id", "null"},
      {"bailian_base_url", std::string(DEFAULT_BAILIAN_BASE_URL)},
      {"bailian_timeout_seconds", "60"},
      {"deepseek_api_key", "null"},
      {"deepseek_base_url", std::string(DEFAULT_DEEPSEEK_BASE_URL)},
      {"deepseek_model", "deepseek-v4-flash"},
      {"deepseek_timeout_seconds", "60"},
      {"tavirel_ai_server_urls",
       std::string(DEFAULT_TAVIREL_AI_SERVER_URLS[0]) + "|" + std::string(DEFAULT_TAVIREL_AI_SERVER_URLS[1])},
      {"tavirel_ai_timeout_seconds", "60"},
      {"tavirel_ai_access_token", "null"},
      {"tavirel_ai_activation_id", "null"},
      {"voice_engine", "index_tts1"},
      {"voice_precision", "fp16"},
      {"avatar_engine", "duix"},
      {"asr_engine", "funasr"},
      {"asr_compute_type", "float16"},
      {"asr_beam_size", "5"},
      {"subtitle_alignment_mode", "funasr"},
      {"rewrite_provider", "tavirel"},
      {"cosyvoice3_model_dir", "<root>/runtime/models/cosyvoice3"},
      {"cosyvoice3_repo_dir", "<root>/runtime/repos/CosyVoice"},
      {"cosyvoice3_python", "<root>/runtime/envs/macos/cosyvoice3/bin/python"},
      {"cosyvoice3_extra_path", "null"},
      {"cosyvoice3_timeout_seconds", "7200"},
      {"cosyvoice3_reference_duration_seconds", "10"},
      {"index_tts2_model_dir", "<root>/runtime/models/index-tts2"},
      {"index_tts2_repo_dir", "<root>/runtime/repos/index-tts"},
      {"index_tts2_python", "<root>/runtime/envs/macos/index-tts2/bin/python"},
      {"index_tts2_extra_path", "null"},
      {"index_tts2_timeout_seconds", "7200"},
      {"index_tts1_model_dir", "<root>/runtime/models/index-tts1"},
      {"index_tts1_repo_dir", "<root>/runtime/repos/index-tts"},
      {"index_tts1_python", "<root>/runtime/envs/macos/index-tts1/bin/python"},
      {"index_tts1_extra_path", "null"},
      {"index_tts1_timeout_seconds", "7200"},
      {"asr_python", "<root>/runtime/envs/macos/asr/bin/python"},
      {"asr_extra_path", "null"},
      {"asr_timeout_seconds", "3600"},
      {"primary_gpu_memory_total_mb", "null"},
      {"system_memory_total_mb", "null"},
      {"funasr_device", "cuda:0"},
      {"whisper_asr_model_dir", "<root>/runtime/models/asr/whisper-small"},
      {"whisper_asr_model_file", "small.pt"},
      {"media_download_timeout_seconds", "900"},
      {"ffmpeg_exe", "null"},
      {"ffprobe_exe", "null"},
      {"duix_service_url", "http://127.0.0.1:8383"},
      {"duix_runtime_mode", "managed"},
      {"duix_data_dir", "<root>/runtime/tools/duix/face2face"},
      {"duix_start_script", "<root>/runtime/tools/duix/runtime/scripts/start-duix.ps1"},
      {"duix_auto_start", "true"},
      {"duix_render_profile", "auto"},
      {"duix_render_pn", "1"},
      {"duix_low_resource_gpu_memory_mb", "8192"},
      {"duix_low_resource_system_memory_mb", "18432"},
      {"duix_request_timeout_seconds", "30"},
      {"duix_render_timeout_seconds", "7200"},
      {"duix_runtime_command_timeout_seconds", "120"},
      {"duix_poll_interval_seconds", "3"},
      {"duix_idle_reclaim_delay_seconds", "600"},
      {"debug_artifacts", "false"},
      {"release_privacy", "false"},
      {"max_parallel_workflows", "2"},
      {"gpu_heavy_concurrency", "1"},
      {"ffmpeg_concurrency", "2"},
      {"browser_concurrency", "1"},
  };
  const Settings s = build();
  EXPECT_EQ(s.project_root, root_);
  const auto got = fields(s);
  // Both size checks fail at once if a field is added to fields() or expected without the other.
  ASSERT_EQ(got.size(), 82u);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]);
  // Building twice from the same environment gives equal records.
  EXPECT_EQ(s, build());
}

// On windows, interpreters sit under Scripts/python.exe instead of bin/python. The ffmpeg helpers
// take the platform as an argument and add ".exe" only for windows.
TEST_F(SettingsTest, WindowsNamesInterpretersAndPrograms) {
  const Settings s = build({{"TAVIREL_PLATFORM", "windows"}});
  EXPECT_EQ(s.python_env_dir, root_ / "runtime" / "envs" / "windows");
  EXPECT_EQ(s.cosyvoice3_python, root_ / "runtime/envs/windows/cosyvoice3/Scripts/python.exe");
  EXPECT_EQ(s.asr_python, root_ / "runtime/envs/windows/asr/Scripts/python.exe");
  EXPECT_EQ(default_runtime_ffprobe_path(s.runtime_dir, "windows"), root_ / "runtime/tools/ffmpeg/bin/ffprobe.exe");
  EXPECT_EQ(default_runtime_ffprobe_path(s.runtime_dir, "macos"), root_ / "runtime/tools/ffmpeg/bin/ffprobe");
  EXPECT_EQ(default_runtime_ffmpeg_path(s.runtime_dir, "windows"), root_ / "runtime/tools/ffmpeg/bin/ffmpeg.exe");
}

// The platform is trimmed and lower-cased before checking. Empty and unknown values are refused,
// with the choices listed in sorted order.
TEST_F(SettingsTest, PlatformRules) {
  EXPECT_EQ(build({{"TAVIREL_PLATFORM", "  MacOS "}}).platform, "macos");
  const std::string msg = "TAVIREL_PLATFORM must be one of: macos, windows";
  EXPECT_EQ(error_of({{"TAVIREL_PLATFORM", ""}}), msg);
  EXPECT_EQ(error_of({{"TAVIREL_PLATFORM", "linux"}}), msg);
  // Without the key the host's own name decides, and Linux isn't a target platform.
  EnvMap no_platform = env();
  no_platform.erase("TAVIREL_PLATFORM");
  // Only on a Linux host can the missing-key path be shown to fail, because elsewhere the host's
  // name is an accepted platform.
  if (detect_platform() == "linux") {
    try {
      Settings::from_env(no_platform);
      FAIL() << "linux accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), msg);
    }
  }
  // The platform fails before any other bad value.
  EXPECT_EQ(error_of({{"TAVIREL_PLATFORM", "x"}, {"TAVIREL_ASR_ENGINE", "bad"}}), msg);
}

// Process values win over .env.local. An empty process value still wins and gives the built-in
// default, not the file's "other-model". A key found only in the file, TAVIREL_VOICE_ENGINE, is
// taken from it.
TEST_F(SettingsTest, ProcessEnvironmentWinsOverLocalFile) {
  write_text(root_ / ".env.local",
             "TAVIREL_ASR_ENGINE=whisper\nTAVIREL_DEEPSEEK_MODEL=other-model\nTAVIREL_VOICE_ENGINE=cosyvoice3\n");
  const Settings s = build({{"TAVIREL_ASR_ENGINE", "funasr"}, {"TAVIREL_DEEPSEEK_MODEL", ""}});
  EXPECT_EQ(s.asr_engine, AsrEngine::funasr);
  EXPECT_EQ(s.deepseek_model, "deepseek-v4-flash");
  EXPECT_EQ(s.voice_engine, VoiceEngine::cosyvoice3);
}

// .env.local lies under the root, and a TAVIREL_PROJECT_ROOT inside it is ignored. The root given
// in the environment is normalised, so "/sub/../" collapses back to root_.
TEST_F(SettingsTest, ProjectRootComesFromTheSourceOnly) {
  TempDir other;
  write_text(root_ / ".env.local", "TAVIREL_PROJECT_ROOT=" + other.path().string() + "\n");
  EXPECT_EQ(build().project_root, root_);
  EXPECT_EQ(build({{"TAVIREL_PROJECT_ROOT", root_.string() + "/sub/../"}}).project_root, root_);
  // Present but empty names the current working directory.
  EXPECT_EQ(build({{"TAVIREL_PROJECT_ROOT", ""}}).project_root, fs::canonical(fs::current_path()));
}

// from_env() with no argument reads the real process environment. Each ScopedEnv restores its
// variable when the test ends.
TEST_F(SettingsTest, ProcessEnvironmentIsTheDefaultSource) {
  ScopedEnv project("TAVIREL_PROJECT_ROOT", root_.string());
  ScopedEnv platform("TAVIREL_PLATFORM", "windows");
  ScopedEnv beam("TAVIREL_ASR_BEAM_SIZE", "7");
  const Settings s = Settings::from_env();
  EXPECT_EQ(s.project_root, root_);
  EXPECT_EQ(s.platform, "windows");
  EXPECT_EQ(s.asr_beam_size, 7);
}

// One bad key and value, with the exact message expected.
struct ErrorCase {
  std::string key, value, message;
};
// Prints key=value so a failing instance shows its input.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.key << "=" << c.value; }

// Combines the fixture with a parameter, so error_of still supplies the root and platform.
class SettingsErrors : public SettingsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SettingsErrors, NameTheKey) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(error_of({{c.key, c.value}}), c.message);
}

// Names use the index because keys repeat and values are not valid names. Enum choices are
// case-sensitive here, unlike the platform, so "INDEX_TTS2" is refused. A blank timeout is a parse
// error, while a blank beam size falls back to its default in AcceptedValues.
INSTANTIATE_TEST_SUITE_P(
    Bad, SettingsErrors,
    ::testing::Values(
        ErrorCase{"TAVIREL_VOICE_ENGINE", "INDEX_TTS2", "TAVIREL_VOICE_ENGINE must be one of: cosyvoice3, index_tts1, index_tts2"},
        ErrorCase{"TAVIREL_VOICE_PRECISION", "", "TAVIREL_VOICE_PRECISION must be one of: fp16, fp32"},
        ErrorCase{"TAVIREL_ASR_ENGINE", "x", "TAVIREL_ASR_ENGINE must be one of: funasr, whisper"},
        ErrorCase{"TAVIREL_ASR_COMPUTE_TYPE", "x", "TAVIREL_ASR_COMPUTE_TYPE must be one of: float16, float32, int8"},
        ErrorCase{"TAVIREL_SUBTITLE_ALIGNMENT_MODE", "x",
                  "TAVIREL_SUBTITLE_ALIGNMENT_MODE must be one of: duration, funasr, funasr_fa, whisper"},
        ErrorCase{"TAVIREL_REWRITE_PROVIDER", "x", "TAVIREL_REWRITE_PROVIDER must be one of: bailian, deepseek, tavirel"},
        ErrorCase{"TAVIREL_DUIX_RUNTIME_MODE", "x", "TAVIREL_DUIX_RUNTIME_MODE must be one of: external, managed"},
        ErrorCase{"TAVIREL_DUIX_RENDER_PROFILE", "x", "TAVIREL_DUIX_RENDER_PROFILE must be one of: auto, quality, speed"},
        ErrorCase{"TAVIREL_DEEPSEEK_TIMEOUT_SECONDS", "601", "TAVIREL_DEEPSEEK_TIMEOUT_SECONDS must be between 1 and 600"},
        ErrorCase{"TAVIREL_AI_TIMEOUT_SECONDS", "0", "TAVIREL_AI_TIMEOUT_SECONDS must be between 1 and 600"},
        ErrorCase{"TAVIREL_AI_ACTIVATION_ID", "12a", "invalid whole number for TAVIREL_AI_ACTIVATION_ID: '12a'"},
        ErrorCase{"TAVIREL_ASR_BEAM_SIZE", "11", "TAVIREL_ASR_BEAM_SIZE must be between 1 and 10"},
        ErrorCase{"TAVIREL_ASR_BEAM_SIZE", "5.0", "invalid whole number for TAVIREL_ASR_BEAM_SIZE: '5.0'"},
        ErrorCase{"TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "2.5",
                  "TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS must be between 3 and 30"},
        ErrorCase{"TAVIREL_DUIX_RENDER_PN", "9", "TAVIREL_DUIX_RENDER_PN must be between 1 and 8"},
        ErrorCase{"TAVIREL_DUIX_LOW_RESOURCE_GPU_MEMORY_MB", "1023",
                  "TAVIREL_DUIX_LOW_RESOURCE_GPU_MEMORY_MB must be between 1024 and 131072"},
        ErrorCase{"TAVIREL_DUIX_LOW_RESOURCE_SYSTEM_MEMORY_MB", "262145",
                  "TAVIREL_DUIX_LOW_RESOURCE_SYSTEM_MEMORY_MB must be between 1024 and 262144"},
        ErrorCase{"TAVIREL_MAX_PARALLEL_WORKFLOWS", "9", "TAVIREL_MAX_PARALLEL_WORKFLOWS must be between 1 and 8"},
        ErrorCase{"TAVIREL_GPU_HEAVY_CONCURRENCY", "5", "TAVIREL_GPU_HEAVY_CONCURRENCY must be between 1 and 4"},
        ErrorCase{"TAVIREL_FFMPEG_CONCURRENCY", "0", "TAVIREL_FFMPEG_CONCURRENCY must be between 1 and 8"},
        ErrorCase{"TAVIREL_BROWSER_CONCURRENCY", "5", "TAVIREL_BROWSER_CONCURRENCY must be between 1 and 4"},
        ErrorCase{"TAVIREL_ASR_TIMEOUT_SECONDS", "abc", "invalid whole number for TAVIREL_ASR_TIMEOUT_SECONDS: 'abc'"},
        ErrorCase{"TAVIREL_BAILIAN_TIMEOUT_SECONDS", "  ", "invalid whole number for TAVIREL_BAILIAN_TIMEOUT_SECONDS: '  '"},
        ErrorCase{"TAVIREL_DUIX_POLL_INTERVAL_SECONDS", "nan", "invalid number for TAVIREL_DUIX_POLL_INTERVAL_SECONDS: 'nan'"},
        ErrorCase{"TAVIREL_DUIX_IDLE_RECLAIM_DELAY_SECONDS", "soon",
                  "invalid number for TAVIREL_DUIX_IDLE_RECLAIM_DELAY_SECONDS: 'soon'"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Browser concurrency 0 is also out of range, but asr_engine comes earlier in the field order, so
// its error is the one reported.
TEST_F(SettingsTest, FirstBadFieldInOrderIsReported) {
  EXPECT_EQ(error_of({{"TAVIREL_BROWSER_CONCURRENCY", "0"}, {"TAVIREL_ASR_ENGINE", "x"}}),
            "TAVIREL_ASR_ENGINE must be one of: funasr, whisper");
}

// An unknown avatar engine is accepted as duix, and a blank beam size gives the default 5. These
// two timeouts take -5 and 0 without a bounds check. An empty TAVIREL_BAILIAN_API_KEY lets
// DASHSCOPE_API_KEY fill the value, and an empty auto-start flag is false. A lone server URL
// replaces the defaults with its trailing slash dropped, and the activation id is trimmed to 42.
TEST_F(SettingsTest, AcceptedValues) {
  const Settings s = build({{"TAVIREL_VOICE_ENGINE", " index_tts2 "},
                            {"TAVIREL_AVATAR_ENGINE", "other"},
                            {"TAVIREL_ASR_BEAM_SIZE", "  "},
                            {"TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "30"},
                            {"TAVIREL_ASR_TIMEOUT_SECONDS", "-5"},
                            {"TAVIREL_MEDIA_DOWNLOAD_TIMEOUT_SECONDS", "0"},
                            {"TAVIREL_DUIX_POLL_INTERVAL_SECONDS", " 0.5 "},
                            {"TAVIREL_BAILIAN_API_KEY", ""},
                            {"DASHSCOPE_API_KEY", "sk-dash"},
                            {"DEEPSEEK_API_KEY", "sk-deep"},
                            {"TAVIREL_DUIX_AUTO_START", ""},
                            {"TAVIREL_RELEASE_PRIVACY", "yes"},
                            {"TAVIREL_AI_SERVER_URL", "https://ai.example/"},
                            {"TAVIREL_AI_ACCESS_TOKEN", "tok-1"},
                            {"TAVIREL_AI_ACTIVATION_ID", " 42 "}});
  EXPECT_EQ(s.voice_engine, VoiceEngine::index_tts2);
  EXPECT_EQ(s.avatar_engine, AvatarEngine::duix);
  EXPECT_EQ(s.asr_beam_size, 5);
  EXPECT_EQ(s.cosyvoice3_reference_duration_seconds, 30.0);
  EXPECT_EQ(s.asr_timeout_seconds, -5);
  EXPECT_EQ(s.media_download_timeout_seconds, 0);
  EXPECT_EQ(s.duix_poll_interval_seconds, 0.5);
  EXPECT_EQ(s.bailian_api_key, "sk-dash");
  EXPECT_EQ(s.deepseek_api_key, "sk-deep");
  EXPECT_FALSE(s.duix_auto_start);
  EXPECT_TRUE(s.release_privacy);
  EXPECT_EQ(s.tavirel_ai_server_urls, std::vector<std::string>{"https://ai.example"});
  EXPECT_EQ(s.tavirel_ai_access_token, "tok-1");
  EXPECT_EQ(s.tavirel_ai_activation_id, 42);
  EXPECT_EQ(build({{"TAVIREL_AI_ACTIVATION_ID", "  "}}).tavirel_ai_activation_id, std::nullopt);
}

// An absolute data dir is used as given, and the database and job paths follow it. A relative
// runtime dir is joined to the root, and models_dir follows it. One index_tts2 extra path also
// fills index_tts1's. A blank model dir becomes the path root_/" ", while an empty extra path
// gives nullopt and an empty data dir gives the root itself.
TEST_F(SettingsTest, PathSettings) {
  TempDir elsewhere;
  const fs::path data = fs::canonical(elsewhere.path()) / "store";
  const Settings s = build({{"TAVIREL_DATA_DIR", data.string()},
                            {"TAVIREL_RUNTIME_DIR", "rt"},
                            {"TAVIREL_INDEX_TTS2_EXTRA_PATH", "libs/extra"},
                            {"TAVIREL_COSYVOICE3_MODEL_DIR", " "},
                            {"TAVIREL_ASR_EXTRA_PATH", ""}});
  EXPECT_EQ(s.database_path, data / "tavirel.sqlite3");
  EXPECT_EQ(s.jobs_dir, data / "jobs");
  EXPECT_EQ(s.runtime_dir, root_ / "rt");
  EXPECT_EQ(s.models_dir, root_ / "rt" / "models");
  EXPECT_EQ(s.index_tts2_extra_path, root_ / "libs" / "extra");
  EXPECT_EQ(s.index_tts1_extra_path, root_ / "libs" / "extra");
  EXPECT_EQ(s.cosyvoice3_model_dir, root_ / " ");
  EXPECT_EQ(s.asr_extra_path, std::nullopt);
  EXPECT_EQ(build({{"TAVIREL_DATA_DIR", ""}}).data_dir, root_);
}

// ffmpeg_exe defaults to the runtime tools path only once that file exists. ffprobe is looked up
// on its own, so it stays null. An explicit ffprobe path is taken even though nothing is there.
TEST_F(SettingsTest, DefaultFfmpegFoundOnceItExists) {
  EXPECT_EQ(build().ffmpeg_exe, std::nullopt);
  const fs::path ffmpeg = root_ / "runtime/tools/ffmpeg/bin/ffmpeg";
  write_text(ffmpeg, "");
  const Settings s = build();
  EXPECT_EQ(s.ffmpeg_exe, ffmpeg);
  EXPECT_EQ(s.ffprobe_exe, std::nullopt);
  EXPECT_EQ(build({{"TAVIREL_FFPROBE_EXE", "/opt/ff/ffprobe"}}).ffprobe_exe, fs::path("/opt/ff/ffprobe"));
}

// A folder where .env.local should be makes reading fail, and the error stops construction instead
// of being skipped.
TEST_F(SettingsTest, UnreadableLocalFileStopsConstruction) {
  fs::create_directory(root_ / ".env.local");
  EXPECT_THROW(build(), std::runtime_error);
}

TEST_F(SettingsTest, HostProbesSteerDefaults) {
  stand_in("nvidia-smi", "echo 24576");
  stand_in("powershell.exe", "echo 68719476736");
  const Settings s = build();
  EXPECT_EQ(s.primary_gpu_memory_total_mb, 24576);
  EXPECT_EQ(s.system_memory_total_mb, 65536);
  EXPECT_EQ(s.cosyvoice3_reference_duration_seconds, 16.0);
  EXPECT_EQ(s.gpu_heavy_concurrency, 2);
  EXPECT_EQ(s.max_parallel_workflows, 3);
  // Explicit values still win over the recommendations.
  EXPECT_EQ(build({{"TAVIREL_GPU_HEAVY_CONCURRENCY", "1"}}).gpu_heavy_concurrency, 1);
}

// A nonzero exit discards even numeric output, and non-numeric output is refused. Both memories
// stay unknown and the small defaults 10, 1 and 2 apply.
TEST_F(SettingsTest, FailingProbesGiveSmallHostDefaults) {
  stand_in("nvidia-smi", "echo 40960; exit 3");
  stand_in("powershell.exe", "echo not-a-number");
  const Settings s = build();
  EXPECT_EQ(s.primary_gpu_memory_total_mb, std::nullopt);
  EXPECT_EQ(s.system_memory_total_mb, std::nullopt);
  EXPECT_EQ(s.cosyvoice3_reference_duration_seconds, 10.0);
  EXPECT_EQ(s.gpu_heavy_concurrency, 1);
  EXPECT_EQ(s.max_parallel_workflows, 2);
}

// A 40960 MB card alone raises the reference duration to 16. Without a system memory reading, the
// concurrency defaults stay at 1 and 2.
TEST_F(SettingsTest, LargeCardWithUnknownSystemMemory) {
  stand_in("nvidia-smi", "echo 40960");
  const Settings s = build();
  EXPECT_EQ(s.cosyvoice3_reference_duration_seconds, 16.0);
  EXPECT_EQ(s.gpu_heavy_concurrency, 1);
  EXPECT_EQ(s.max_parallel_workflows, 2);
}

// Only the data and runtime folders are made. The database file, model folders and ffmpeg folder
// are not created, and a second call succeeds on the existing tree.
TEST_F(SettingsTest, EnsureDirsCreatesTheTree) {
  const Settings s = build();
  s.ensure_dirs();
  for (const char* dir : {"data/projects", "data/jobs", "data/assets", "data/outputs", "data/logs", "runtime/models",
                          "runtime/tools/duix/face2face", "runtime/envs/macos", "runtime/repos"})
    EXPECT_TRUE(fs::is_directory(root_ / dir)) << dir;
  EXPECT_FALSE(fs::exists(s.database_path));
  EXPECT_FALSE(fs::exists(s.cosyvoice3_model_dir));
  EXPECT_FALSE(fs::exists(root_ / "runtime/tools/ffmpeg"));
  EXPECT_NO_THROW(s.ensure_dirs());
}

// Four threads race to create the same tree, and none may fail. With the data dir moved elsewhere,
// nothing is made under root/data.
TEST_F(SettingsTest, EnsureDirsElsewhereAndConcurrently) {
  TempDir elsewhere;
  const Settings s = build({{"TAVIREL_DATA_DIR", elsewhere.path().string() + "/d"}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_NO_THROW(s.ensure_dirs()); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(fs::is_directory(elsewhere.path() / "d" / "logs"));
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

// A file where the jobs folder belongs makes creation throw. projects, made before it, exists,
// while assets, made after it, does not, so folders are made in a fixed order that stops at the
// first failure.
TEST_F(SettingsTest, EnsureDirsStopsAtFirstFailure) {
  const Settings s = build();
  write_text(root_ / "data" / "jobs", "not a folder");
  EXPECT_THROW(s.ensure_dirs(), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "projects"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "assets"));
}

TEST(ProjectRoot, IsTheRepositoryAboveBuildBin) {
  // Test programs lie in <build>/bin like the server, so the root is the build folder's parent.
  const fs::path exe = fs::canonical("/proc/self/exe");
  EXPECT_EQ(PROJECT_ROOT(), exe.parent_path().parent_path().parent_path());
  EXPECT_TRUE(PROJECT_ROOT().is_absolute());
}

}  // namespace
