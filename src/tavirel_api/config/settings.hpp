#pragma once
// The one configuration record of the server, built from the process environment laid over the
// project's ".env.local". A record never changes; a changed configuration is a new record.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/config/hardware.hpp"
#include "tavirel_api/config/readers.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/models/enums.hpp"
#include "tavirel_api/models/provider_defaults.hpp"

namespace tavirel_api {

inline constexpr std::array<std::string_view, 2> SUPPORTED_PLATFORMS{"windows", "macos"};
// The supported choices are the texts of the enumerations the record holds them in.
inline constexpr auto SUPPORTED_VOICE_ENGINES = enum_texts(VoiceEngine{});
inline constexpr auto SUPPORTED_VOICE_PRECISIONS = enum_texts(VoicePrecision{});
inline constexpr auto SUPPORTED_AVATAR_ENGINES = enum_texts(AvatarEngine{});
inline constexpr auto SUPPORTED_DUIX_RUNTIME_MODES = enum_texts(DuixRuntimeMode{});
inline constexpr auto SUPPORTED_DUIX_RENDER_PROFILES = enum_texts(DuixRenderProfile{});
inline constexpr auto SUPPORTED_ASR_ENGINES = enum_texts(AsrEngine{});
inline constexpr auto SUPPORTED_ASR_COMPUTE_TYPES = enum_texts(AsrComputeType{});
inline constexpr auto SUPPORTED_SUBTITLE_ALIGNMENT_MODES = enum_texts(SubtitleAlignmentMode{});
inline constexpr auto SUPPORTED_REWRITE_PROVIDERS = enum_texts(RewriteProvider{});


// The built-in project root: the server program lies at <root>/build/bin/brenvik, so this is the
// parent of the parent of the program's folder, symbolic links followed.
const std::filesystem::path& PROJECT_ROOT();

// runtime_dir/tools/ffmpeg/bin/ffmpeg[.exe]: only the path, whether it exists is the caller's question.
std::filesystem::path default_runtime_ffmpeg_path(const std::filesystem::path& runtime_dir,
                                                  std::string_view target_platform);
std::filesystem::path default_runtime_ffprobe_path(const std::filesystem::path& runtime_dir,
                                                   std::string_view target_platform);

struct Settings {
  using path = std::filesystem::path;

  path project_root;
  std::string platform;
  path data_dir;
  path projects_dir;
  path jobs_dir;
  path assets_dir;
  path outputs_dir;
  path logs_dir;
  path database_path;
  path runtime_dir;
  path models_dir;
  path tools_dir;
  path envs_dir;
  path python_env_dir;
  path repos_dir;
  std::optional<std::string> bailian_api_key;
  std::optional<std::string> bailian_app_id;
  std::string bailian_base_url;
  std::int64_t bailian_timeout_seconds = 0;
  std::optional<std::string> deepseek_api_key;
  std::string deepseek_base_url;
  std::string deepseek_model;
  std::int64_t deepseek_timeout_seconds = 0;
  std::vector<std::string> tavirel_ai_server_urls;
  std::int64_t tavirel_ai_timeout_seconds = 0;
  std::optional<std::string> tavirel_ai_access_token;  // a credential: never logged or answered
  std::optional<std::int64_t> tavirel_ai_activation_id;
  VoiceEngine voice_engine = DEFAULT_VOICE_ENGINE;
  VoicePrecision voice_precision = VoicePrecision::fp16;
  AvatarEngine avatar_engine = AvatarEngine::duix;
  AsrEngine asr_engine = AsrEngine::funasr;
  AsrComputeType asr_compute_type = AsrComputeType::float16;
  std::int64_t asr_beam_size = 0;
  SubtitleAlignmentMode subtitle_alignment_mode = SubtitleAlignmentMode::funasr;
  RewriteProvider rewrite_provider = RewriteProvider::tavirel;
  path cosyvoice3_model_dir;
  path cosyvoice3_repo_dir;
  path cosyvoice3_python;
  std::optional<path> cosyvoice3_extra_path;
  std::int64_t cosyvoice3_timeout_seconds = 0;
  double cosyvoice3_reference_duration_seconds = 0.0;
  path index_tts2_model_dir;
  path index_tts2_repo_dir;
  path index_tts2_python;
  std::optional<path> index_tts2_extra_path;
  std::int64_t index_tts2_timeout_seconds = 0;
  path index_tts1_model_dir;
  path index_tts1_repo_dir;
  path index_tts1_python;
  std::optional<path> index_tts1_extra_path;
  std::int64_t index_tts1_timeout_seconds = 0;
  path asr_python;
  std::optional<path> asr_extra_path;
  std::int64_t asr_timeout_seconds = 0;
  MemoryMb primary_gpu_memory_total_mb;
  MemoryMb system_memory_total_mb;
  std::string funasr_device;
  path whisper_asr_model_dir;
  std::string whisper_asr_model_file;
  std::int64_t media_download_timeout_seconds = 0;
  std::optional<path> ffmpeg_exe;
  std::optional<path> ffprobe_exe;
  std::string duix_service_url;
  DuixRuntimeMode duix_runtime_mode = DuixRuntimeMode::managed;
  path duix_data_dir;
  path duix_start_script;
  bool duix_auto_start = false;
  DuixRenderProfile duix_render_profile = DuixRenderProfile::auto_;
  std::int64_t duix_render_pn = 0;
  std::int64_t duix_low_resource_gpu_memory_mb = 0;
  std::int64_t duix_low_resource_system_memory_mb = 0;
  std::int64_t duix_request_timeout_seconds = 0;
  std::int64_t duix_render_timeout_seconds = 0;
  std::int64_t duix_runtime_command_timeout_seconds = 0;
  double duix_poll_interval_seconds = 0.0;
  double duix_idle_reclaim_delay_seconds = 0.0;
  bool debug_artifacts = false;
  bool release_privacy = false;
  std::int64_t max_parallel_workflows = 0;
  std::int64_t gpu_heavy_concurrency = 0;
  std::int64_t ffmpeg_concurrency = 0;
  std::int64_t browser_concurrency = 0;

  bool operator==(const Settings&) const = default;

  // Builds the record from `environ` (the whole source when given) or the process environment,
  // laid over ".env.local". Throws ConfigError naming the first bad key, or the file's read error.
  // The host probes run through `runner` (run_process when empty).
  static Settings from_env(const std::optional<EnvMap>& environ = std::nullopt, const ProcessRunner& runner = {});

  // Creates the data and runtime folders, in order; stops at the first that can't be made.
  void ensure_dirs() const;
};

// The process environment as a map.
EnvMap process_environment();

}  // namespace tavirel_api
