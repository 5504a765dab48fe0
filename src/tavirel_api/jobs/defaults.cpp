#include "tavirel_api/jobs/defaults.hpp"

#include "tavirel_api/adapters/rewrite.hpp"
#include "tavirel_api/adapters/voice_engine.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/final_video/cover.hpp"
#include "tavirel_api/final_video/frames.hpp"
#include "tavirel_api/subtitles/builder.hpp"
#include "tavirel_api/subtitles/speech_segments.hpp"
#include "tavirel_api/jobs/errors.hpp"
#include "tavirel_api/adapters/engine_errors.hpp"

namespace tavirel_api {

DefaultVoiceEngine default_voice_engine_for(const std::string& voice_engine) {
  if (voice_engine == "index_tts2") return DefaultVoiceEngine::index_tts2;
  if (voice_engine == "index_tts1") return DefaultVoiceEngine::index_tts1;
  return DefaultVoiceEngine::cosyvoice3;
}

std::shared_ptr<TextGenerator> make_default_rewriter(std::shared_ptr<const Settings> settings) {
  return std::make_shared<RewriteService>(std::move(settings));
}

std::shared_ptr<VoiceAdapter> make_default_voice_adapter(std::shared_ptr<const Settings> settings,
                                                         const std::string& voice_engine) {
  VoiceEngine engine = VoiceEngine::cosyvoice3;
  switch (default_voice_engine_for(voice_engine)) {
    case DefaultVoiceEngine::index_tts2:
      engine = VoiceEngine::index_tts2;
      break;
    case DefaultVoiceEngine::index_tts1:
      engine = VoiceEngine::index_tts1;
      break;
    case DefaultVoiceEngine::cosyvoice3:
      break;
  }
  return make_voice_adapter(engine, std::move(settings));
}

std::shared_ptr<SubtitleBuilder> make_default_subtitle_builder(std::shared_ptr<const Settings> settings) {
  return make_default_subtitle_builder(*settings, speech_segment_provider_factories(settings));
}

std::shared_ptr<PreviewBuilder> make_default_preview_builder(std::shared_ptr<const Settings> settings) {
  return std::make_shared<FfmpegPreviewBuilder>(std::move(settings));
}

// Without a ready provider the render client takes its legacy start path.
std::shared_ptr<AvatarAdapter> make_default_avatar_adapter(std::shared_ptr<const Settings> settings) {
  return std::make_shared<DuixAvatarAdapter>(std::move(settings));
}

// The final-video composer is not part of this server yet: its stage answers with the error it
// reports for a missing prerequisite.

std::shared_ptr<FinalVideoComposer> make_default_final_video_composer(std::shared_ptr<const Settings>,
                                                                      std::shared_ptr<TextGenerator>) {
  throw FinalVideoConfigurationError("Final video composer is not available in this build");
}

std::shared_ptr<FrameExtractor> make_default_frame_extractor(std::shared_ptr<const Settings> settings) {
  return std::make_shared<VideoPreviewFrameExtractor>(std::move(settings));
}

std::shared_ptr<CoverComposer> make_default_cover_composer(std::shared_ptr<const Settings> settings) {
  return std::make_shared<CoverImageComposer>(std::move(settings));
}

}  // namespace tavirel_api
