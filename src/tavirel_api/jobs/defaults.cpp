#include "tavirel_api/jobs/defaults.hpp"

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/jobs/errors.hpp"
#include "tavirel_api/jobs/stage_errors.hpp"

namespace tavirel_api {

DefaultVoiceEngine default_voice_engine_for(const std::string& voice_engine) {
  if (voice_engine == "index_tts2") return DefaultVoiceEngine::index_tts2;
  if (voice_engine == "index_tts1") return DefaultVoiceEngine::index_tts1;
  return DefaultVoiceEngine::cosyvoice3;
}

DefaultSubtitleBuilderChoice default_subtitle_builder_choice(const Settings& settings) {
  const std::string& mode = settings.subtitle_alignment_mode;
  if (mode == "whisper") return {SubtitleTiming::whisper, 28};
  if (mode == "funasr" || mode == "funasr_fa") return {SubtitleTiming::funasr, 14};
  return {SubtitleTiming::duration, 28};
}

// Until the engines, services and renderers are built into this server, each answers with the
// error its stage reports for a missing prerequisite.

std::shared_ptr<TextGenerator> make_default_rewriter(std::shared_ptr<const Settings>) {
  throw ProviderConfigurationError("Rewrite service is not available in this build");
}

std::shared_ptr<VoiceAdapter> make_default_voice_adapter(std::shared_ptr<const Settings>,
                                                         const std::string& voice_engine) {
  const char* name = "CosyVoice3";
  switch (default_voice_engine_for(voice_engine)) {
    case DefaultVoiceEngine::index_tts2:
      name = "IndexTTS2";
      break;
    case DefaultVoiceEngine::index_tts1:
      name = "IndexTTS1";
      break;
    case DefaultVoiceEngine::cosyvoice3:
      break;
  }
  throw VoiceEngineUnavailableError(std::string(name) + " voice engine is not available in this build");
}

std::shared_ptr<SubtitleBuilder> make_default_subtitle_builder(std::shared_ptr<const Settings> settings) {
  (void)default_subtitle_builder_choice(*settings);
  throw RunnerUnavailableError("Subtitle builder is not available in this build");
}

std::shared_ptr<PreviewBuilder> make_default_preview_builder(std::shared_ptr<const Settings>) {
  throw PreviewConfigurationError("Preview builder is not available in this build");
}

std::shared_ptr<AvatarAdapter> make_default_avatar_adapter(std::shared_ptr<const Settings>) {
  throw DuixAvatarUnavailableError("Duix render client is not available in this build");
}

std::shared_ptr<FinalVideoComposer> make_default_final_video_composer(std::shared_ptr<const Settings>,
                                                                      std::shared_ptr<TextGenerator>) {
  throw FinalVideoConfigurationError("Final video composer is not available in this build");
}

std::shared_ptr<FrameExtractor> make_default_frame_extractor(std::shared_ptr<const Settings>) {
  throw FinalVideoConfigurationError("Frame extractor is not available in this build");
}

std::shared_ptr<CoverComposer> make_default_cover_composer(std::shared_ptr<const Settings>) {
  throw FinalVideoConfigurationError("Cover image composer is not available in this build");
}

}  // namespace tavirel_api
