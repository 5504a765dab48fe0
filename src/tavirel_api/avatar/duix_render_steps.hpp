#pragma once
// The steps of one avatar render, over the settings the render began with: the engine task
// protocol, the render profile, input staging and the media caches, result validation with the
// raw AVI recovery, and the render-result cache. DuixAvatarAdapter::render runs them in order.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/avatar/duix.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"

namespace tavirel_api {

struct RunnerContext;
struct Settings;
class DuixJsonClient;

// The two inputs as the engine sees them, with the records of how they were staged.
struct StagedDuixInputs {
  std::string audio_url;
  std::string video_url;
  Json avatar_cache = Json::object();
  Json audio_staging = Json::object();
};

// ---- progress of an engine task
// A progress value read as a whole percentage 0..100 (numbers, booleans and numeric texts;
// infinities clamp); none when it can't be read.
std::optional<int> coerce_progress(const Json& value);
// The job's percentage for an engine answer: 95 when done, 50 without progress, else 49..94.
int map_duix_progress(const Json& status, std::optional<int> progress);
std::string format_duix_status_message(const Json& status, std::optional<int> progress);

// ---- render profile
bool is_low_resource_host(std::optional<std::int64_t> gpu_memory_total_mb,
                          std::optional<std::int64_t> system_memory_total_mb,
                          std::int64_t gpu_low_resource_threshold_mb = 8192,
                          std::int64_t system_low_resource_threshold_mb = 18432);

// ---- media probes
bool has_media_stream(const Json& media_info, std::string_view stream_type);
// The longest of the container's and the streams' durations; none when none is known.
std::optional<double> media_duration(const Json& media_info);
// A positive number from a number or a decimal text; none otherwise.
std::optional<double> float_or_none(const Json& value);

// The media content key: the first 24 hex digits of SHA-256 over the file's decimal size, then
// its bytes. Throws std::runtime_error when the file can't be read.
std::string media_content_key(const std::filesystem::path& path);

class DuixRenderSteps {
 public:
  DuixRenderSteps(std::shared_ptr<const Settings> settings, std::shared_ptr<DuixJsonClient> http_client,
                  DuixSleep sleep, DuixMonotonicClock clock, ProcessRunner process_runner);

  const Settings& settings() const { return *settings_; }

  // ---- engine task protocol
  std::string url(std::string_view path) const;
  bool is_ready() const;
  Json request_payload(const RunnerContext& context, const StagedDuixInputs& staged, const Json& render_profile) const;
  void submit(const Json& payload) const;
  // Polls the task named by the job id until it is done and returns its data.
  Json poll(const RunnerContext& context) const;

  // ---- render profile
  Json render_profile() const;

  // ---- input staging and media caches
  std::filesystem::path ensure_file(const std::filesystem::path& path, std::string_view label) const;
  StagedDuixInputs stage_inputs(const RunnerContext& context, const std::filesystem::path& source_audio,
                                const std::filesystem::path& source_video, const Json& render_profile,
                                bool materialize = true) const;
  // The container path and the audio staging record.
  std::pair<std::string, Json> stage_audio(const std::filesystem::path& source_audio, bool materialize = true) const;
  // The per-job staging the render flow does not use: always a fresh copy under input/<job id>.
  std::pair<std::string, Json> stage_audio_per_job(const RunnerContext& context, const std::filesystem::path& source_audio,
                                                   const std::filesystem::path& stage_dir) const;
  std::optional<std::string> duix_data_url_for_path(const std::filesystem::path& path) const;
  static std::string avatar_cache_variant(const Json& render_profile);
  void transcode_speed_avatar(const std::filesystem::path& source_video, const std::filesystem::path& cached_video) const;
  std::filesystem::path write_avatar_cache_manifest(const std::filesystem::path& cache_dir, const std::string& cache_key,
                                                    const std::filesystem::path& source_video,
                                                    const std::filesystem::path& cached_video, const std::string& variant,
                                                    bool cache_hit, const Json& render_profile) const;
  std::filesystem::path write_audio_cache_manifest(const std::filesystem::path& cache_dir, const std::string& cache_key,
                                                   const std::filesystem::path& source_audio,
                                                   const std::filesystem::path& cached_audio, bool cache_hit) const;

  // ---- render-result cache
  std::string render_result_cache_key(const StagedDuixInputs& staged, const Json& render_profile) const;
  std::filesystem::path render_result_cache_dir(const StagedDuixInputs& staged, const Json& render_profile) const;
  // On a hit the cached video passed validation and was copied to `output_path`.
  std::optional<Json> load_cached_render_result(const RunnerContext& context, const StagedDuixInputs& staged,
                                                const Json& render_profile, const std::filesystem::path& source_audio,
                                                const std::filesystem::path& output_path) const;
  Json store_render_result_cache(const RunnerContext& context, const std::filesystem::path& output_path,
                                 const StagedDuixInputs& staged, const Json& render_profile, const Json& payload,
                                 const Json& report) const;
  static std::optional<std::string> read_render_cache_source_job_id(const std::filesystem::path& manifest_path);

  // ---- result validation and raw AVI recovery
  // The engine's result as a host file inside the data folder (links followed).
  std::filesystem::path resolve_result_path(std::string_view result) const;
  Json validate_rendered_video(const std::filesystem::path& video_path, const std::filesystem::path& source_audio) const;
  std::optional<double> probe_source_audio_duration(const std::filesystem::path& audio_path) const;
  Json probe_media_json(const std::filesystem::path& media_path) const;
  Json recover_rendered_video_from_raw_avi(const RunnerContext& context, const std::filesystem::path& source_audio,
                                           const std::filesystem::path& output_path,
                                           const std::string& validation_error) const;

  // ---- children of the render path
  // Runs FFmpeg or FFprobe with the render time-out. A time-out is exit code 124 with a last
  // line of standard error saying so; a program that can't start throws ProcessStartError.
  ProcessResult run_media_tool(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
                               bool long_work) const;

 private:
  bool ffprobe_available() const;
  bool ffmpeg_available() const;

  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<DuixJsonClient> http_client_;
  DuixSleep sleep_;
  DuixMonotonicClock clock_;
  ProcessRunner process_runner_;
};

}  // namespace tavirel_api
