#pragma once
// Speech segment providers: the generated voice transcribed again, so subtitles can be timed
// from what was actually spoken. The subtitle stage calls at most one of them.
#include <memory>
#include <string>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/jobs/stages/subtitle_stage.hpp"
#include "tavirel_api/subtitles/builder.hpp"

namespace tavirel_api {

// The subtitle stage's cue length with the FunASR provider (28 otherwise).
inline constexpr int FUNASR_MAX_CHARS_PER_CUE = 14;

// Whisper, in the provider's language; the script text is not used.
class WhisperGeneratedAudioSegmentProvider {
 public:
  explicit WhisperGeneratedAudioSegmentProvider(std::shared_ptr<const Settings> settings, std::string language = "zh")
      : settings_(std::move(settings)), language_(std::move(language)) {}
  Json operator()(const VoiceGenerationResult& voice_result, const std::string& text = {}) const;

 private:
  std::shared_ptr<const Settings> settings_;
  std::string language_;
};

// FunASR in Chinese with word time stamps. Throws FileNotFoundError when the voice WAV is gone.
class FunAsrTimestampSegmentProvider {
 public:
  explicit FunAsrTimestampSegmentProvider(std::shared_ptr<const Settings> settings, ProcessRunner process_runner = {},
                                          int max_chars_per_cue = 28)
      : settings_(std::move(settings)), process_runner_(std::move(process_runner)), max_chars_per_cue_(max_chars_per_cue) {}
  Json operator()(const VoiceGenerationResult& voice_result, const std::string& text = {}) const;
  int max_chars_per_cue() const { return max_chars_per_cue_; }

 private:
  std::shared_ptr<const Settings> settings_;
  ProcessRunner process_runner_;
  int max_chars_per_cue_;
};

// The two recognisers' providers for the default subtitle builder, which picks one by the
// subtitle alignment mode.
SpeechSegmentProviderFactories speech_segment_provider_factories(const std::shared_ptr<const Settings>& settings);

}  // namespace tavirel_api
