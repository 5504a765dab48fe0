/*
 * Builds the Settings record. from_env takes a given map or the process environment and fixes the
 * project root from that source alone. It then lays the source over the project's local env file,
 * checks the platform, derives the data and runtime folders and probes GPU and system memory
 * through the runner. A FieldReader over the merged map serves the group functions, which fill the
 * record in field order, resolving relative paths against the project root and falling back to
 * built-in defaults. Layout carries the values that several groups share, so each probe and folder
 * is worked out once. ensure_dirs then creates the record's folders.
 */
#include "tavirel_api/config/settings.hpp"

#include <system_error>
#include <unistd.h>

#include "tavirel_api/config/env_file.hpp"
#include "tavirel_api/core/text.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// Gives the absolute form with links resolved where the path exists and with no trailing
// separator, so "/srv/app/" and "/srv/app" give the same root. "/" keeps its slash because the
// loop stops at length one. An empty path means the current folder.
fs::path normalised_absolute(const fs::path& p) {
  fs::path abs = p.empty() ? fs::current_path() : fs::absolute(p);
  std::string s = fs::weakly_canonical(abs).string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Returns a pointer rather than a copy, so a key set to "" is told apart from a missing key. The
// pointer is valid only while `env` is alive and unchanged.
const std::string* find(const EnvMap& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? nullptr : &it->second;
}

// For example, ("windows", "ffmpeg") gives "ffmpeg.exe"; every other platform gets the bare name.
fs::path program_name(std::string_view platform, std::string_view name) {
  return fs::path(std::string(name) + (platform == "windows" ? ".exe" : ""));
}

// The interpreter of a model environment folder on the given platform.
fs::path env_python(const fs::path& env_dir, std::string_view platform) {
  // For example, the env folder envs/windows/asr gives envs/windows/asr/Scripts/python.exe on
  // windows, and envs/macos/asr gives envs/macos/asr/bin/python on macos.
  return platform == "windows" ? env_dir / "Scripts" / "python.exe" : env_dir / "bin" / "python";
}

// Reads the fields of one merged environment; every path setting is taken from the project root.
class FieldReader {
 public:
  // Holds a reference to the map, so a reader must not outlive it. from_env keeps the merged map
  // alive for every use.
  FieldReader(const EnvMap& env, fs::path root) : env_(env), root_(std::move(root)) {}

  std::optional<std::string> text(std::initializer_list<std::string_view> keys,
                                  std::optional<std::string> fallback = std::nullopt) const {
    // Gives no value when no key is set and no fallback is passed. The callers that pass a
    // fallback dereference the result.
    return get_config_value(env_, keys, std::move(fallback));
  }
  fs::path path(std::string_view key, const fs::path& fallback) const {
    // The fallback is turned into text so that a default and a configured value go through the
    // same resolution against the project root.
    return resolve_config_path(root_, *get_config_value(env_, {key}, fallback.string()));
  }
  std::optional<fs::path> optional_path(const std::optional<std::string>& value) const {
    if (!value || value->empty()) return std::nullopt;
    return resolve_config_path(root_, *value);
  }
  std::int64_t whole(std::string_view key, std::int64_t fallback) const {
    // The default is written out as text and parsed exactly like a configured value.
    return parse_int_setting(key, *get_config_value(env_, {key}, std::to_string(fallback)));
  }
  double decimal(std::string_view key, std::string_view fallback_text) const {
    // Takes its default as text, such as "3.0", so a default and a configured value share one
    // parse path.
    return parse_float_setting(key, *get_config_value(env_, {key}, std::string(fallback_text)));
  }
  // One of the enumeration's texts; the message of a bad value lists them all.
  template <rec::Enumeration E>
  E choice(std::string_view key, E fallback, bool fallback_on_unsupported = false) const {
    // The supported texts come from the enumeration itself, so there is no separate list to keep
    // in step. The final dereference depends on get_supported_choice returning one of those texts.
    static constexpr auto supported = enum_texts(E{});
    const std::string value = get_supported_choice(env_, key, supported, rec::to_text(fallback), fallback_on_unsupported);
    return *rec::from_text<E>(value);
  }
  bool flag(std::string_view key, bool fallback) const { return get_bool_config(env_, key, fallback); }
  std::int64_t bounded(std::string_view key, std::int64_t fallback, std::int64_t minimum, std::int64_t maximum) const {
    // An integer held to the range each caller passes, such as 1..600 seconds for two of the
    // provider timeouts.
    return get_int_config(env_, key, fallback, minimum, maximum);
  }

 private:
  const EnvMap& env_;
  fs::path root_;
};

}  // namespace

// Worked out once per process. /proc/self/exe names the running program with links followed, and
// three parent steps climb from <root>/build/bin/program to <root>. When that path can't be read,
// the current folder is used instead, normalised. The program-based result is not normalised
// further.
const fs::path& PROJECT_ROOT() {
  static const fs::path root = [] {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return normalised_absolute(fs::current_path());
    return exe.parent_path().parent_path().parent_path();
  }();
  return root;
}

fs::path default_runtime_ffmpeg_path(const fs::path& runtime_dir, std::string_view target_platform) {
  return runtime_dir / "tools" / "ffmpeg" / "bin" / program_name(target_platform, "ffmpeg");
}

fs::path default_runtime_ffprobe_path(const fs::path& runtime_dir, std::string_view target_platform) {
  return runtime_dir / "tools" / "ffmpeg" / "bin" / program_name(target_platform, "ffprobe");
}

// Each entry is split at its first '=', so "A=b=c" gives key "A" and value "b=c". An entry with no
// '=' is skipped, and for a repeated key emplace keeps the first.
EnvMap process_environment() {
  EnvMap env;
  for (char** entry = ::environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

namespace {

// What the groups of fields share besides the merged environment.
struct Layout {
  fs::path project_root;
  std::string platform;
  fs::path data_dir;
  fs::path runtime_dir;
  fs::path platform_envs;  // the default model environments of this platform
  // Both totals are probed once per from_env call and shared by the recommendation functions of
  // several groups.
  MemoryMb gpu_mb;
  MemoryMb system_mb;
};

// Fields 1 to 15: the project root, the platform and the directory tree.
void read_directories(Settings& s, const Layout& l) {
  // Only data_dir and runtime_dir can be configured; every other folder here is a fixed child of
  // one of them. Moving TAVIREL_DATA_DIR therefore also moves the database and the project, job,
  // asset, output and log folders.
  s.project_root = l.project_root;
  s.platform = l.platform;
  s.data_dir = l.data_dir;
  s.projects_dir = l.data_dir / "projects";
  s.jobs_dir = l.data_dir / "jobs";
  s.assets_dir = l.data_dir / "assets";
  s.outputs_dir = l.data_dir / "outputs";
  s.logs_dir = l.data_dir / "logs";
  s.database_path = l.data_dir / "tavirel.sqlite3";
  s.runtime_dir = l.runtime_dir;
  s.models_dir = l.runtime_dir / "models";
  s.tools_dir = l.runtime_dir / "tools";
  s.envs_dir = l.runtime_dir / "envs";
  s.python_env_dir = l.platform_envs;
  s.repos_dir = l.runtime_dir / "repos";
}

// Fields 16 to 25: the language-model providers.
void read_providers(Settings& s, const FieldReader& r, const EnvMap& merged) {
  // Two names are accepted for each provider key. Which one wins when both are set is left to
  // get_config_value.
  s.bailian_api_key = r.text({"TAVIREL_BAILIAN_API_KEY", "DASHSCOPE_API_KEY"});
  s.bailian_app_id = r.text({"TAVIREL_BAILIAN_APP_ID"});
  s.bailian_base_url = *r.text({"TAVIREL_BAILIAN_BASE_URL"}, std::string(DEFAULT_BAILIAN_BASE_URL));
  // Unlike the DeepSeek and Tavirel AI timeouts, this one is read with whole, not bounded, so no
  // range is passed.
  s.bailian_timeout_seconds = r.whole("TAVIREL_BAILIAN_TIMEOUT_SECONDS", 60);
  s.deepseek_api_key = r.text({"TAVIREL_DEEPSEEK_API_KEY", "DEEPSEEK_API_KEY"});
  s.deepseek_base_url = *r.text({"TAVIREL_DEEPSEEK_BASE_URL"}, std::string(DEFAULT_DEEPSEEK_BASE_URL));
  s.deepseek_model = *r.text({"TAVIREL_DEEPSEEK_MODEL"}, std::string(DEFAULT_DEEPSEEK_MODEL));
  s.deepseek_timeout_seconds = r.bounded("TAVIREL_DEEPSEEK_TIMEOUT_SECONDS", 60, 1, 600);
  // Both the list key and the single-URL key are passed to get_server_urls, with the built-in list
  // as the default.
  s.tavirel_ai_server_urls =
      get_server_urls(merged, "TAVIREL_AI_SERVER_URLS", "TAVIREL_AI_SERVER_URL",
                      std::vector<std::string>(DEFAULT_TAVIREL_AI_SERVER_URLS.begin(), DEFAULT_TAVIREL_AI_SERVER_URLS.end()));
  s.tavirel_ai_timeout_seconds = r.bounded("TAVIREL_AI_TIMEOUT_SECONDS", 60, 1, 600);
  s.tavirel_ai_access_token = r.text({"TAVIREL_AI_ACCESS_TOKEN"});
  // A blank value counts as unset and leaves the field empty. Any other text is parsed as an
  // integer, with the key name passed along for the message.
  if (auto id = r.text({"TAVIREL_AI_ACTIVATION_ID"}); id && !text::is_blank(*id))
    s.tavirel_ai_activation_id = parse_int_setting("TAVIREL_AI_ACTIVATION_ID", *id);
}

// Fields 26 to 33: which engine or provider does each kind of work.
void read_engine_choices(Settings& s, const FieldReader& r) {
  // Each choice must be one of its enumeration's texts. Only the avatar engine falls back to its
  // default on an unsupported value.
  s.voice_engine = r.choice("TAVIREL_VOICE_ENGINE", DEFAULT_VOICE_ENGINE);
  s.voice_precision = r.choice("TAVIREL_VOICE_PRECISION", VoicePrecision::fp16);
  s.avatar_engine = r.choice("TAVIREL_AVATAR_ENGINE", AvatarEngine::duix, true);
  s.asr_engine = r.choice("TAVIREL_ASR_ENGINE", AsrEngine::funasr);
  s.asr_compute_type = r.choice("TAVIREL_ASR_COMPUTE_TYPE", AsrComputeType::float16);
  s.asr_beam_size = r.bounded("TAVIREL_ASR_BEAM_SIZE", 5, 1, 10);
  s.subtitle_alignment_mode = r.choice("TAVIREL_SUBTITLE_ALIGNMENT_MODE", SubtitleAlignmentMode::funasr);
  s.rewrite_provider = r.choice("TAVIREL_REWRITE_PROVIDER", RewriteProvider::tavirel);
}

// Fields 34 to 49: the three voice engines' models, repositories and environments.
void read_voice_engines(Settings& s, const FieldReader& r, const EnvMap& merged, const Layout& l) {
  const fs::path& runtime = l.runtime_dir;
  // Read once because it serves twice: it is the index_tts2 extra path and also the default for
  // the index_tts1 one. Setting only TAVIREL_INDEX_TTS2_EXTRA_PATH therefore gives both engines
  // the same extra path.
  const std::optional<std::string> index_tts2_extra = r.text({"TAVIREL_INDEX_TTS2_EXTRA_PATH"});
  s.cosyvoice3_model_dir = r.path("TAVIREL_COSYVOICE3_MODEL_DIR", runtime / "models" / "cosyvoice3");
  s.cosyvoice3_repo_dir = r.path("TAVIREL_COSYVOICE3_REPO_DIR", runtime / "repos" / "CosyVoice");
  s.cosyvoice3_python = r.path("TAVIREL_COSYVOICE3_PYTHON", env_python(l.platform_envs / "cosyvoice3", l.platform));
  s.cosyvoice3_extra_path = r.optional_path(r.text({"TAVIREL_COSYVOICE3_EXTRA_PATH"}));
  s.cosyvoice3_timeout_seconds = r.whole("TAVIREL_COSYVOICE3_TIMEOUT_SECONDS", 7200);
  // The default comes from the probed GPU memory; 3.0 and 30.0 are the bounds passed to
  // get_float_config.
  s.cosyvoice3_reference_duration_seconds =
      get_float_config(merged, "TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS",
                       recommended_cosyvoice3_reference_duration_seconds(l.gpu_mb), 3.0, 30.0);
  s.index_tts2_model_dir = r.path("TAVIREL_INDEX_TTS2_MODEL_DIR", runtime / "models" / "index-tts2");
  s.index_tts2_repo_dir = r.path("TAVIREL_INDEX_TTS2_REPO_DIR", runtime / "repos" / "index-tts");
  s.index_tts2_python = r.path("TAVIREL_INDEX_TTS2_PYTHON", env_python(l.platform_envs / "index-tts2", l.platform));
  s.index_tts2_extra_path = r.optional_path(index_tts2_extra);
  s.index_tts2_timeout_seconds = r.whole("TAVIREL_INDEX_TTS2_TIMEOUT_SECONDS", 7200);
  s.index_tts1_model_dir = r.path("TAVIREL_INDEX_TTS1_MODEL_DIR", runtime / "models" / "index-tts1");
  // Both IndexTTS engines share one source repository.
  s.index_tts1_repo_dir = r.path("TAVIREL_INDEX_TTS1_REPO_DIR", runtime / "repos" / "index-tts");
  s.index_tts1_python = r.path("TAVIREL_INDEX_TTS1_PYTHON", env_python(l.platform_envs / "index-tts1", l.platform));
  s.index_tts1_extra_path = r.optional_path(r.text({"TAVIREL_INDEX_TTS1_EXTRA_PATH"}, index_tts2_extra));
  s.index_tts1_timeout_seconds = r.whole("TAVIREL_INDEX_TTS1_TIMEOUT_SECONDS", 7200);
}

// Fields 50 to 60: speech recognition, the host's memory, downloads and FFmpeg.
void read_recognition_and_media(Settings& s, const FieldReader& r, const Layout& l) {
  // Uses the error-code form of exists, so a location that can't be checked counts as absent
  // instead of throwing.
  const auto existing = [](const fs::path& p) -> std::optional<std::string> {
    std::error_code ec;
    if (fs::exists(p, ec)) return p.string();
    return std::nullopt;
  };
  s.asr_python = r.path("TAVIREL_ASR_PYTHON", env_python(l.platform_envs / "asr", l.platform));
  s.asr_extra_path = r.optional_path(r.text({"TAVIREL_ASR_EXTRA_PATH"}));
  s.asr_timeout_seconds = r.whole("TAVIREL_ASR_TIMEOUT_SECONDS", 3600);
  s.primary_gpu_memory_total_mb = l.gpu_mb;
  s.system_memory_total_mb = l.system_mb;
  s.funasr_device = *r.text({"TAVIREL_FUNASR_DEVICE"}, "cuda:0");
  s.whisper_asr_model_dir =
      r.path("TAVIREL_WHISPER_ASR_MODEL_DIR", l.runtime_dir / "models" / "asr" / "whisper-small");
  s.whisper_asr_model_file = *r.text({"TAVIREL_WHISPER_ASR_MODEL_FILE"}, "small.pt");
  s.media_download_timeout_seconds = r.whole("TAVIREL_MEDIA_DOWNLOAD_TIMEOUT_SECONDS", 900);
  // The default programs count only when they are present now.
  s.ffmpeg_exe = r.optional_path(
      r.text({"TAVIREL_FFMPEG_EXE"}, existing(default_runtime_ffmpeg_path(l.runtime_dir, l.platform))));
  s.ffprobe_exe = r.optional_path(
      r.text({"TAVIREL_FFPROBE_EXE"}, existing(default_runtime_ffprobe_path(l.runtime_dir, l.platform))));
}

// Fields 61 to 74: the digital-human engine and its runtime.
void read_duix(Settings& s, const FieldReader& r, const Layout& l) {
  const fs::path duix = l.runtime_dir / "tools" / "duix";
  s.duix_service_url = *r.text({"TAVIREL_DUIX_SERVICE_URL"}, "http://127.0.0.1:8383");
  s.duix_runtime_mode = r.choice("TAVIREL_DUIX_RUNTIME_MODE", DuixRuntimeMode::managed);
  s.duix_data_dir = r.path("TAVIREL_DUIX_DATA_DIR", duix / "face2face");
  s.duix_start_script = r.path("TAVIREL_DUIX_START_SCRIPT", duix / "runtime" / "scripts" / "start-duix.ps1");
  s.duix_auto_start = r.flag("TAVIREL_DUIX_AUTO_START", true);
  s.duix_render_profile = r.choice("TAVIREL_DUIX_RENDER_PROFILE", DuixRenderProfile::auto_);
  s.duix_render_pn = r.bounded("TAVIREL_DUIX_RENDER_PN", 1, 1, 8);
  s.duix_low_resource_gpu_memory_mb = r.bounded("TAVIREL_DUIX_LOW_RESOURCE_GPU_MEMORY_MB", 8192, 1024, 131072);
  s.duix_low_resource_system_memory_mb = r.bounded("TAVIREL_DUIX_LOW_RESOURCE_SYSTEM_MEMORY_MB", 18432, 1024, 262144);
  s.duix_request_timeout_seconds = r.whole("TAVIREL_DUIX_REQUEST_TIMEOUT_SECONDS", 30);
  s.duix_render_timeout_seconds = r.whole("TAVIREL_DUIX_RENDER_TIMEOUT_SECONDS", 7200);
  s.duix_runtime_command_timeout_seconds = r.whole("TAVIREL_DUIX_RUNTIME_COMMAND_TIMEOUT_SECONDS", 120);
  s.duix_poll_interval_seconds = r.decimal("TAVIREL_DUIX_POLL_INTERVAL_SECONDS", "3.0");
  s.duix_idle_reclaim_delay_seconds = r.decimal("TAVIREL_DUIX_IDLE_RECLAIM_DELAY_SECONDS", "600.0");
}

// Fields 75 to 80: switches and how much work runs at once.
void read_switches_and_limits(Settings& s, const FieldReader& r, const Layout& l) {
  // Built from the probed totals so that both recommendation functions see the same host. Their
  // results are only defaults, still held to 1..8 and 1..4.
  const HostMemory host{.gpu_memory_total_mb = l.gpu_mb, .system_memory_total_mb = l.system_mb};
  s.debug_artifacts = r.flag("TAVIREL_DEBUG_ARTIFACTS", false);
  s.release_privacy = r.flag("TAVIREL_RELEASE_PRIVACY", false);
  s.max_parallel_workflows =
      r.bounded("TAVIREL_MAX_PARALLEL_WORKFLOWS", recommended_max_parallel_workflows_for_host(host), 1, 8);
  s.gpu_heavy_concurrency =
      r.bounded("TAVIREL_GPU_HEAVY_CONCURRENCY", recommended_gpu_heavy_concurrency_for_host(host), 1, 4);
  s.ffmpeg_concurrency = r.bounded("TAVIREL_FFMPEG_CONCURRENCY", 2, 1, 8);
  s.browser_concurrency = r.bounded("TAVIREL_BROWSER_CONCURRENCY", 1, 1, 4);
}

}  // namespace

Settings Settings::from_env(const std::optional<EnvMap>& environ, const ProcessRunner& runner) {
  // A given map replaces the process environment entirely; the two are not merged.
  const EnvMap source = environ ? *environ : process_environment();

  Layout l;
  // The project root comes from the source alone: ".env.local" lies inside it.
  const std::string* root_text = find(source, "TAVIREL_PROJECT_ROOT");
  // A relative root is made absolute from the current folder, so "./app/" becomes <current
  // folder>/app.
  l.project_root = normalised_absolute(root_text ? fs::path(*root_text) : PROJECT_ROOT());

  EnvMap merged = load_local_env(l.project_root);
  for (const auto& [key, value] : source) merged[key] = value;  // the source wins, also when empty

  const std::string detected = detect_platform();
  const std::string* platform_text = find(merged, "TAVIREL_PLATFORM");
  // The value is trimmed and lowered before the check, so " Windows " is accepted as "windows".
  // The detected platform is used only when neither source sets the key.
  l.platform = text::lower(text::trim(platform_text ? *platform_text : detected));
  if (std::find(SUPPORTED_PLATFORMS.begin(), SUPPORTED_PLATFORMS.end(), l.platform) == SUPPORTED_PLATFORMS.end())
    throw ConfigError("TAVIREL_PLATFORM must be one of: macos, windows");

  // Reads the merged map directly, so a key that is present, even as "", is resolved in place of
  // the default.
  const auto dir_setting = [&](const std::string& key, const fs::path& fallback) {
    const std::string* value = find(merged, key);
    return resolve_config_path(l.project_root, value ? *value : fallback.string());
  };
  l.data_dir = dir_setting("TAVIREL_DATA_DIR", l.project_root / "data");
  l.runtime_dir = dir_setting("TAVIREL_RUNTIME_DIR", l.project_root / "runtime");
  // For example, runtime/envs/windows. Every default interpreter path below hangs off this folder.
  l.platform_envs = l.runtime_dir / "envs" / l.platform;
  // Both probes run on every from_env call, through `runner`.
  l.gpu_mb = detect_primary_gpu_memory_total_mb(runner);
  l.system_mb = detect_system_memory_total_mb(runner);

  // The groups run in field order, so the first bad value met is the one reported.
  const FieldReader r(merged, l.project_root);
  Settings s;
  read_directories(s, l);
  read_providers(s, r, merged);
  read_engine_choices(s, r);
  read_voice_engines(s, r, merged, l);
  read_recognition_and_media(s, r, l);
  read_duix(s, r, l);
  read_switches_and_limits(s, r, l);
  return s;
}

void Settings::ensure_dirs() const {
  // duix_data_dir is the only folder here that comes from its own setting rather than from the
  // layout.
  for (const fs::path* dir : {&data_dir, &projects_dir, &jobs_dir, &assets_dir, &outputs_dir, &logs_dir, &runtime_dir,
                              &models_dir, &tools_dir, &duix_data_dir, &envs_dir, &python_env_dir, &repos_dir}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    // Another thread may have made it a moment ago; only a missing folder is a failure.
    if (ec && !fs::is_directory(*dir)) throw fs::filesystem_error("cannot create directory", *dir, ec);
    // A path that exists but is not a folder, and produced no error code, is still refused, with
    // not_a_directory as the cause.
    if (!ec && !fs::is_directory(*dir))
      throw fs::filesystem_error("cannot create directory", *dir, std::make_error_code(std::errc::not_a_directory));
  }
}

}  // namespace tavirel_api
