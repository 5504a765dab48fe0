#pragma once
// The subtitle stage of a voice job: times the script's cues, snaps them to the voice's pauses
// and writes subtitle.srt, subtitle.ass, subtitle_timeline.json and subtitle_report.json.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/jobs/stages/subtitle_stage.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api {

struct Settings;

class BasicSubtitleBuilder : public SubtitleBuilder {
 public:
  // Without a provider, cues are timed from the voice report or the voice duration.
  explicit BasicSubtitleBuilder(int max_chars_per_cue = 28, SpeechSegmentProvider speech_segment_provider = nullptr)
      : max_chars_per_cue_(max_chars_per_cue), speech_segment_provider_(std::move(speech_segment_provider)) {}

  SubtitleGenerationResult build(const RunnerContext& context, const std::string& text,
                                 const VoiceGenerationResult& voice_result) override;

  int max_chars_per_cue() const { return max_chars_per_cue_; }
  bool has_speech_segment_provider() const { return static_cast<bool>(speech_segment_provider_); }

 private:
  const int max_chars_per_cue_;
  const SpeechSegmentProvider speech_segment_provider_;
};

// The speech segment providers of the two recognition engines, built on demand.
struct SpeechSegmentProviderFactories {
  std::function<SpeechSegmentProvider()> whisper;
  std::function<SpeechSegmentProvider(int max_chars_per_cue)> funasr;
};

// The job runner's subtitle stage for the settings' subtitle alignment mode: "whisper" aligns to
// Whisper's segments with 28-character cues, "funasr" and "funasr_fa" to FunASR's with 14, any
// other mode times cues from the voice report or duration alone. A missing factory leaves the
// builder without a provider.
std::shared_ptr<BasicSubtitleBuilder> make_default_subtitle_builder(const Settings& settings,
                                                                    const SpeechSegmentProviderFactories& providers);

}  // namespace tavirel_api

namespace tavirel_api::subtitles {

// The display cues of a script, without their timing source.
std::vector<SubtitleCue> build_subtitle_cues(std::string_view text, std::optional<double> duration_seconds,
                                             int max_chars_per_cue = 28, const Json& speech_segments = Json());
std::vector<SubtitleCue> build_subtitle_cues_from_chunks(const std::vector<std::string>& chunks,
                                                         std::optional<double> duration_seconds,
                                                         const Json& speech_segments = Json());

// {"mode", "segment_count", "word_count"} of the recognised segments (null or empty for none).
Json alignment_summary(const Json& speech_segments);
// {"text", "start_seconds", "end_seconds"} of every usable recognised word, in order.
Json compact_speech_alignment_words(const Json& speech_segments);

// The provider's segments for a voice result and the script text, returned unchecked.
Json call_speech_segment_provider(const SpeechSegmentProvider& provider, const VoiceGenerationResult& voice_result,
                                  const std::string& text);

}  // namespace tavirel_api::subtitles
