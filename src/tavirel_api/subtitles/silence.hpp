#pragma once
// Pauses in the voice and the cue edges moved into them.
#include <filesystem>
#include <vector>

#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitles {

struct SilenceInterval {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  bool operator==(const SilenceInterval&) const = default;
};

// Runs of 20 ms frames quieter than 2.5 % of the loudest frame's RMS (never below 180 in 16-bit
// units) that last at least `min_silence_seconds`, in time order. Reads 16-bit integer PCM WAV
// files only; any other file, a damaged one included, yields no interval.
std::vector<SilenceInterval> detect_wav_silence_intervals(const std::filesystem::path& audio_path,
                                                          double frame_seconds = 0.02,
                                                          double min_silence_seconds = 0.18);

// Moves each boundary between neighbouring cues into the longest silence within
// `search_radius_seconds` of it (at least 0.18 s of it inside that window), the earlier cue
// ending where the pause begins and the later one starting where it ends, each cue keeping at
// least `min_cue_seconds`. Fewer than two cues or no interval: the cues come back as they are;
// otherwise renumbered.
std::vector<SubtitleCue> apply_silence_boundaries(const std::vector<SubtitleCue>& cues,
                                                  const std::vector<SilenceInterval>& silence_intervals,
                                                  double search_radius_seconds = 0.8, double min_cue_seconds = 0.5);

// Both steps with their defaults.
std::vector<SubtitleCue> refine_cues_with_audio_silence(const std::vector<SubtitleCue>& cues,
                                                        const std::filesystem::path& audio_path);

}  // namespace tavirel_api::subtitles
