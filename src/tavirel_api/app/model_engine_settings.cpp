/*
 * Builds the engine-settings answer from the saved Settings. When a model registry is given, the
 * voice and ASR engines are replaced by ones whose models it reports as installed and supported.
 * Each engine family has an ordered map from engine to model key, and the fallbacks are tried in
 * that order. Every other field is copied as it is, and the result goes through rec::checked
 * before it is returned.
 */
#include "tavirel_api/app/model_engine_settings.hpp"

#include "tavirel_api/config/env_file.hpp"

namespace tavirel_api {

namespace {

// The order counts: when the selected engine is not usable, the first usable engine in this list
// is chosen.
const EngineModelMap VOICE_ENGINE_MODELS = {
    {"cosyvoice3", "cosyvoice3"}, {"index_tts1", "index_tts1"}, {"index_tts2", "index_tts2"}};
const EngineModelMap ASR_ENGINE_MODELS = {{"whisper", "whisper_asr"}, {"funasr", "funasr_asr"}};

}  // namespace

// Example: selected "whisper" with whisper_asr not installed and funasr_asr installed and
// supported gives "funasr". If neither model is usable, the result is the fallback.
std::string available_engine_or_fallback(const std::string& selected_engine, const ModelRegistry& models,
                                         const EngineModelMap& engine_to_model_key, const std::string& fallback) {
  std::vector<std::pair<std::string, std::optional<ModelStatus>>> statuses;
  bool any = false;
  for (const auto& [engine, key] : engine_to_model_key) {
    statuses.emplace_back(engine, models.get_model_status(key));
    // any stays false only when the registry has a status for none of the keys.
    any = any || statuses.back().second.has_value();
  }
  if (!any) return selected_engine;
  // Usable means the registry knows the model, and it is both installed and supported on this
  // platform.
  auto usable = [](const std::optional<ModelStatus>& s) { return s && s->installed && s->platform_supported; };
  for (const auto& [engine, status] : statuses)
    if (engine == selected_engine && usable(status)) return selected_engine;
  for (const auto& [engine, status] : statuses)
    if (usable(status)) return engine;
  return fallback;
}

ModelEngineSettingsResponse build_model_engine_settings_response(const Settings& settings,
                                                                 const ModelRegistry* models) {
  std::string voice(rec::to_text(settings.voice_engine));
  std::string asr(rec::to_text(settings.asr_engine));
  if (models) {
    voice = available_engine_or_fallback(voice, *models, VOICE_ENGINE_MODELS, "index_tts1");
    asr = available_engine_or_fallback(asr, *models, ASR_ENGINE_MODELS, "funasr");
  }
  ModelEngineSettingsResponse r;
  // The parse is dereferenced without a check, so every engine name in these maps and each
  // fallback must parse as this enum.
  r.voice_engine = *rec::from_text<VoiceEngine>(voice);
  r.voice_precision = settings.voice_precision;
  r.avatar_engine = settings.avatar_engine;
  r.asr_engine = *rec::from_text<AsrEngine>(asr);
  r.asr_compute_type = settings.asr_compute_type;
  r.asr_beam_size = settings.asr_beam_size;
  r.rewrite_provider = settings.rewrite_provider;
  r.cosyvoice3_reference_duration_seconds = settings.cosyvoice3_reference_duration_seconds;
  r.duix_render_profile = settings.duix_render_profile;
  r.max_parallel_workflows = settings.max_parallel_workflows;
  r.gpu_heavy_concurrency = settings.gpu_heavy_concurrency;
  r.ffmpeg_concurrency = settings.ffmpeg_concurrency;
  r.browser_concurrency = settings.browser_concurrency;
  r.release_privacy = settings.release_privacy;
  // Points at the local env file under the project root.
  r.config_path = (settings.project_root / LOCAL_ENV_FILE_NAME).string();
  return rec::checked(r);
}

}  // namespace tavirel_api
