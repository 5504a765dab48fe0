/*
 * Wraps the two speech recognisers as segment providers. Each transcribes the generated voice
 * audio and returns only the object entries of the report's "segments" array. The file also builds
 * the factories the subtitle builder chooses between.
 */
#include "tavirel_api/subtitles/speech_segments.hpp"

#include <system_error>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/speech/asr.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// The objects among the report's segments, in order; nothing when there are none.
Json segment_objects(const Json& result) {
  Json segments = Json::array();
  if (!result.is_object()) return segments;
  const auto it = result.find("segments");
  if (it == result.end() || !it->is_array()) return segments;
  for (const Json& item : *it)
    if (item.is_object()) segments.push_back(item);
  return segments;
}

}  // namespace

Json WhisperGeneratedAudioSegmentProvider::operator()(const VoiceGenerationResult& voice_result,
                                                      const std::string&) const {
  // A new adapter is built on each call from the shared settings; the script text argument is
  // ignored.
  return segment_objects(WhisperAsrAdapter(settings_).transcribe_asset(voice_result.audio_path, language_));
}

Json FunAsrTimestampSegmentProvider::operator()(const VoiceGenerationResult& voice_result, const std::string&) const {
  const fs::path audio_path = voice_result.audio_path;
  std::error_code ec;
  // exists with an error code returns false when the status query fails, so an unreadable path
  // also throws FileNotFoundError before the recogniser runs.
  if (!fs::exists(audio_path, ec)) throw FileNotFoundError("Voice audio file does not exist: " + audio_path.string());
  return segment_objects(FunAsrAdapter(settings_, process_runner_).transcribe_asset(audio_path, "zh", true));
}

SpeechSegmentProviderFactories speech_segment_provider_factories(const std::shared_ptr<const Settings>& settings) {
  return {[settings]() -> SpeechSegmentProvider { return WhisperGeneratedAudioSegmentProvider(settings); },
          [settings](int max_chars_per_cue) -> SpeechSegmentProvider {
            // Each factory keeps its own copy of the settings pointer; the FunASR one gets a
            // default ProcessRunner and the requested cue length.
            return FunAsrTimestampSegmentProvider(settings, {}, max_chars_per_cue);
          }};
}

}  // namespace tavirel_api
