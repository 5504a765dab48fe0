/*
 * Turns each settings page's update request into the ordered key/value list that the local
 * settings writer stores. Enum choices are written as their text form, whole numbers in plain
 * decimal, and decimals through format_float. The writer keeps this order when it appends keys the
 * file doesn't hold yet.
 */
#include "tavirel_api/config/provider_env.hpp"

#include "tavirel_api/core/numbers.hpp"

namespace tavirel_api {
namespace {

// Accepts only types meeting rec::Enumeration and copies their text form into an owned string.
template <rec::Enumeration E>
std::string text_of(E value) {
  return std::string(rec::to_text(value));
}

}  // namespace

EnvEntries bailian_env_values(const UpdateBailianSettingsRequest& request, const std::string& api_key) {
  // The key comes first and is taken from the argument rather than from the request.
  return {
      {"TAVIREL_BAILIAN_API_KEY", api_key},
      {"TAVIREL_BAILIAN_APP_ID", request.app_id},
      {"TAVIREL_BAILIAN_BASE_URL", request.base_url},
      {"TAVIREL_BAILIAN_TIMEOUT_SECONDS", std::to_string(request.timeout_seconds)},
  };
}

EnvEntries deepseek_env_values(const UpdateDeepSeekSettingsRequest& request, const std::string& api_key) {
  return {
      {"TAVIREL_DEEPSEEK_API_KEY", api_key},
      {"TAVIREL_DEEPSEEK_BASE_URL", request.base_url},
      {"TAVIREL_DEEPSEEK_MODEL", request.model},
      {"TAVIREL_DEEPSEEK_TIMEOUT_SECONDS", std::to_string(request.timeout_seconds)},
  };
}

EnvEntries model_engine_env_values(const UpdateModelEngineSettingsRequest& request) {
  // Both user-selected markers are always "1": any saved update counts as the user's choice of the
  // voice and ASR engines.
  return {
      {"TAVIREL_VOICE_ENGINE", text_of(request.voice_engine)},
      {"TAVIREL_VOICE_ENGINE_USER_SELECTED", "1"},
      {"TAVIREL_VOICE_PRECISION", text_of(request.voice_precision)},
      {"TAVIREL_AVATAR_ENGINE", text_of(request.avatar_engine)},
      {"TAVIREL_ASR_ENGINE", text_of(request.asr_engine)},
      {"TAVIREL_ASR_ENGINE_USER_SELECTED", "1"},
      {"TAVIREL_ASR_COMPUTE_TYPE", text_of(request.asr_compute_type)},
      {"TAVIREL_ASR_BEAM_SIZE", std::to_string(request.asr_beam_size)},
      {"TAVIREL_REWRITE_PROVIDER", text_of(request.rewrite_provider)},
      {"TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", format_float(request.cosyvoice3_reference_duration_seconds)},
      {"TAVIREL_DUIX_RENDER_PROFILE", text_of(request.duix_render_profile)},
      {"TAVIREL_MAX_PARALLEL_WORKFLOWS", std::to_string(request.max_parallel_workflows)},
      {"TAVIREL_GPU_HEAVY_CONCURRENCY", std::to_string(request.gpu_heavy_concurrency)},
      {"TAVIREL_FFMPEG_CONCURRENCY", std::to_string(request.ffmpeg_concurrency)},
      {"TAVIREL_BROWSER_CONCURRENCY", std::to_string(request.browser_concurrency)},
  };
}

}  // namespace tavirel_api
