/*
 * Builds the standard collaborator for each job stage from shared settings. Most functions
 * construct one concrete class and hand the settings on. make_voice_adapter chooses the voice
 * adapter from the engine and may share workers through the given pool. The subtitle builder also
 * receives speech segment provider factories made from the same settings. The final video composer
 * is assembled from a subtitle effect director, which gets the rewriter and the canvas template
 * contracts, plus a default RunCommand and ProbeVideo.
 */
#include "tavirel_api/jobs/defaults.hpp"

#include "tavirel_api/ai_text/rewrite.hpp"
#include "tavirel_api/avatar/duix.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/final_video/cover.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/final_video/frames.hpp"
#include "tavirel_api/final_video/preview.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_director.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"
#include "tavirel_api/subtitles/builder.hpp"
#include "tavirel_api/subtitles/speech_segments.hpp"
#include "tavirel_api/voice/voice_engine.hpp"

namespace tavirel_api {

std::shared_ptr<TextGenerator> make_default_rewriter(std::shared_ptr<const Settings> settings) {
  return std::make_shared<RewriteService>(std::move(settings));
}

std::shared_ptr<VoiceAdapter> make_default_voice_adapter(std::shared_ptr<const Settings> settings, VoiceEngine engine,
                                                         std::shared_ptr<VoiceWorkerPool> voice_workers) {
  return make_voice_adapter(engine, std::move(settings), std::move(voice_workers));
}

std::shared_ptr<SubtitleBuilder> make_default_subtitle_builder(std::shared_ptr<const Settings> settings) {
  // Forwards to the overload that takes the settings by reference plus provider factories; the
  // shared_ptr still owns the settings for the length of the call.
  return make_default_subtitle_builder(*settings, speech_segment_provider_factories(settings));
}

std::shared_ptr<PreviewBuilder> make_default_preview_builder(std::shared_ptr<const Settings> settings) {
  return std::make_shared<FfmpegPreviewBuilder>(std::move(settings));
}

// Without a ready provider the render client takes its legacy start path.
std::shared_ptr<AvatarAdapter> make_default_avatar_adapter(std::shared_ptr<const Settings> settings) {
  return std::make_shared<DuixAvatarAdapter>(std::move(settings));
}

std::shared_ptr<FinalVideoComposer> make_default_final_video_composer(std::shared_ptr<const Settings> settings,
                                                                      std::shared_ptr<TextGenerator> rewriter) {
  // settings is passed here without a move because it is still needed for the composer on the next
  // statement, where it is finally moved.
  auto director = std::make_shared<SubtitleEffectDirector>(settings, std::move(rewriter),
                                                           subtitle_templates::canvas_template_contracts());
  return std::make_shared<FfmpegFinalVideoComposer>(std::move(settings), RunCommand{}, ProbeVideo{},
                                                    std::move(director));
}

std::shared_ptr<FrameExtractor> make_default_frame_extractor(std::shared_ptr<const Settings> settings) {
  return std::make_shared<VideoPreviewFrameExtractor>(std::move(settings));
}

std::shared_ptr<CoverComposer> make_default_cover_composer(std::shared_ptr<const Settings> settings) {
  return std::make_shared<CoverImageComposer>(std::move(settings));
}

}  // namespace tavirel_api
