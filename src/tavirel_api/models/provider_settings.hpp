#pragma once
// Settings pages of the AI providers (Bailian, DeepSeek) and of the model engines: what a page
// shows, what an update sends, and which `.env.local` keys an update writes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"
#include "tavirel_api/models/provider_defaults.hpp"

namespace tavirel_api {

// A stored key as a page may show it: null without a key, "configured" for a short key, else
// its first and last four characters around "...". Counts characters, not bytes.
std::optional<std::string> mask_secret(std::optional<std::string> secret);

struct BailianSettingsResponse {
  RewriteProvider provider = RewriteProvider::bailian;
  bool api_key_configured = false;
  std::optional<std::string> api_key_preview;  // never the key itself
  std::optional<std::string> app_id;
  std::string base_url;
  std::int64_t timeout_seconds = 0;
  std::string config_path;

  bool operator==(const BailianSettingsResponse&) const = default;
  static const rec::Schema<BailianSettingsResponse>& schema();
};

// A null `api_key` keeps the stored key, so a key can't be removed through an update.
struct UpdateBailianSettingsRequest {
  std::optional<std::string> api_key;
  std::string app_id;
  std::string base_url;
  std::int64_t timeout_seconds = 60;

  bool operator==(const UpdateBailianSettingsRequest&) const = default;
  static const rec::Schema<UpdateBailianSettingsRequest>& schema();
};

struct DeepSeekSettingsResponse {
  RewriteProvider provider = RewriteProvider::deepseek;
  bool api_key_configured = false;
  std::optional<std::string> api_key_preview;  // never the key itself
  std::string base_url;
  std::string model;
  std::int64_t timeout_seconds = 0;
  std::string config_path;

  bool operator==(const DeepSeekSettingsResponse&) const = default;
  static const rec::Schema<DeepSeekSettingsResponse>& schema();
};

struct UpdateDeepSeekSettingsRequest {
  std::optional<std::string> api_key;
  // The same endpoint and model the settings use when none is configured.
  std::string base_url{DEFAULT_DEEPSEEK_BASE_URL};
  std::string model{DEFAULT_DEEPSEEK_MODEL};
  std::int64_t timeout_seconds = 60;

  bool operator==(const UpdateDeepSeekSettingsRequest&) const = default;
  static const rec::Schema<UpdateDeepSeekSettingsRequest>& schema();
};

// The bounds are those the settings themselves enforce, so a response built from valid
// settings always passes them.
struct ModelEngineSettingsResponse {
  VoiceEngine voice_engine = DEFAULT_VOICE_ENGINE;
  VoicePrecision voice_precision = VoicePrecision::fp16;
  AvatarEngine avatar_engine = AvatarEngine::duix;
  AsrEngine asr_engine = AsrEngine::funasr;
  AsrComputeType asr_compute_type = AsrComputeType::float16;
  std::int64_t asr_beam_size = 5;
  RewriteProvider rewrite_provider = RewriteProvider::tavirel;
  double cosyvoice3_reference_duration_seconds = 10.0;
  DuixRenderProfile duix_render_profile = DuixRenderProfile::auto_;
  std::int64_t max_parallel_workflows = 2;
  std::int64_t gpu_heavy_concurrency = 1;
  std::int64_t ffmpeg_concurrency = 2;
  std::int64_t browser_concurrency = 1;
  bool release_privacy = false;  // shown only; set through the environment
  std::string config_path;

  bool operator==(const ModelEngineSettingsResponse&) const = default;
  static const rec::Schema<ModelEngineSettingsResponse>& schema();
};

// Every field is written on each update: one left out of the body is written with its default.
struct UpdateModelEngineSettingsRequest {
  VoiceEngine voice_engine = DEFAULT_VOICE_ENGINE;
  VoicePrecision voice_precision = VoicePrecision::fp16;
  AvatarEngine avatar_engine = AvatarEngine::duix;
  AsrEngine asr_engine = AsrEngine::funasr;
  AsrComputeType asr_compute_type = AsrComputeType::float16;
  std::int64_t asr_beam_size = 5;
  RewriteProvider rewrite_provider = RewriteProvider::tavirel;
  double cosyvoice3_reference_duration_seconds = 10.0;
  DuixRenderProfile duix_render_profile = DuixRenderProfile::auto_;
  std::int64_t max_parallel_workflows = 2;
  std::int64_t gpu_heavy_concurrency = 1;
  std::int64_t ffmpeg_concurrency = 2;
  std::int64_t browser_concurrency = 1;

  bool operator==(const UpdateModelEngineSettingsRequest&) const = default;
  static const rec::Schema<UpdateModelEngineSettingsRequest>& schema();
};

}  // namespace tavirel_api
