#pragma once
// The one place where jobs build the collaborators they were not given: each function makes
// the standard implementation for one call (or one request) from the settings in force.
#include <memory>
#include <string>

#include "tavirel_api/jobs/stages/avatar_stage.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"
#include "tavirel_api/jobs/stages/preview_stage.hpp"
#include "tavirel_api/jobs/stages/subtitle_stage.hpp"
#include "tavirel_api/jobs/stages/text_generator.hpp"
#include "tavirel_api/jobs/stages/voice_stage.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

struct Settings;
class VoiceWorkerPool;

// Each throws the stage's own unavailable error when no implementation can be built.
// The subtitle builder times its cues by the settings' alignment mode.
std::shared_ptr<TextGenerator> make_default_rewriter(std::shared_ptr<const Settings> settings);
// The adapter of `engine`, its shared worker from `voice_workers` (none: no shared worker).
std::shared_ptr<VoiceAdapter> make_default_voice_adapter(std::shared_ptr<const Settings> settings, VoiceEngine engine,
                                                         std::shared_ptr<VoiceWorkerPool> voice_workers);
std::shared_ptr<SubtitleBuilder> make_default_subtitle_builder(std::shared_ptr<const Settings> settings);
std::shared_ptr<PreviewBuilder> make_default_preview_builder(std::shared_ptr<const Settings> settings);
std::shared_ptr<AvatarAdapter> make_default_avatar_adapter(std::shared_ptr<const Settings> settings);
// The composer asks `rewriter` (or a rewriter of its own when empty) for subtitle effect plans.
std::shared_ptr<FinalVideoComposer> make_default_final_video_composer(std::shared_ptr<const Settings> settings,
                                                                      std::shared_ptr<TextGenerator> rewriter);
std::shared_ptr<FrameExtractor> make_default_frame_extractor(std::shared_ptr<const Settings> settings);
std::shared_ptr<CoverComposer> make_default_cover_composer(std::shared_ptr<const Settings> settings);

}  // namespace tavirel_api
