#pragma once
// Voice-reference preparation of uploaded audio: FFprobe measures it; audio longer than the
// reference target is cut by FFmpeg to "<asset_id>.reference.wav" (mono, 16 kHz), ending at a
// silence near the target where one is found. Also the asset module's way of running FFmpeg and
// FFprobe, which the video probe shares.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"

namespace tavirel_api {

struct Settings;

// Upper bound of the reference target and of the silence search window.
inline constexpr double MAX_VOICE_REFERENCE_SECONDS = 30.0;
// How far beyond the target the silence search reaches.
inline constexpr double VOICE_REFERENCE_BOUNDARY_EXTENSION_SECONDS = 4.0;
// How far before the target the silence search begins.
inline constexpr double VOICE_REFERENCE_BOUNDARY_SEARCH_BACK_SECONDS = 0.75;
// Failure messages quote at most this many trailing characters of a child's output.
inline constexpr std::size_t ASSET_OUTPUT_TAIL_LIMIT = 1000;

// Uploads are outside input: a crafted file must not hold a request thread forever.
struct MediaProcessTimeouts {
  std::chrono::milliseconds probe{std::chrono::seconds(30)};  // FFprobe
  std::chrono::milliseconds ffmpeg{std::chrono::minutes(10)};  // FFmpeg decoding or encoding
};

// Runs one FFmpeg/FFprobe command through `runner` (run_process when empty) with `timeout`;
// CR LF and lone CR in both outputs become LF.
ProcessResult run_media_process(const ProcessRunner& runner, const std::vector<std::string>& command,
                                std::chrono::milliseconds timeout);

// What follows a failure prefix: the tail of stderr, else of stdout; for a run that hit its
// time-out, says so instead.
std::string media_failure_detail(const ProcessResult& result, std::chrono::milliseconds timeout);

// "m:ss", or "h:mm:ss" from one hour on; whole seconds rounded half to even, never negative.
std::string format_duration_label(double duration_seconds);

// {"audio_processing_status": "skipped", "audio_processing_warning": reason}
Json audio_processing_skipped(std::string_view reason);

// The trimmed, non-blank "voice_reference"."reference_audio_path" of an asset's metadata.
std::optional<std::string> reference_audio_path_from_metadata(const Json& metadata);

// Length, strategy and warning of a reference clip.
struct ReferenceClipSelection {
  double clip_duration_seconds = 0.0;
  std::string cut_strategy;
  std::optional<std::string> warning;
};

class AudioReferenceProcessor : public VoiceReferenceClipProcessor {
 public:
  // An empty runner means run_process.
  explicit AudioReferenceProcessor(std::shared_ptr<const Settings> settings, ProcessRunner process_runner = {},
                                   MediaProcessTimeouts timeouts = {});

  // The configured reference length, kept within 1 to 30 seconds.
  double max_reference_seconds() const;

  // The audio's metadata document; throws AudioReferenceProcessingError when measuring or
  // cutting fails.
  Json prepare(const std::filesystem::path& audio_path, const std::string& asset_id) override;

  // The steps of a preparation.
  double probe_duration(const std::filesystem::path& audio_path) const;
  ReferenceClipSelection select_reference_clip_duration(const std::filesystem::path& audio_path,
                                                        double target_reference_seconds,
                                                        double boundary_reference_seconds) const;
  std::optional<double> detect_silence_boundary(const std::filesystem::path& audio_path, double target_seconds,
                                                double min_seconds, double max_seconds) const;
  void write_reference_clip(const std::filesystem::path& audio_path, const std::filesystem::path& reference_path,
                            double clip_duration_seconds) const;

  const std::shared_ptr<const Settings>& settings() const { return settings_; }

 private:
  std::shared_ptr<const Settings> settings_;
  ProcessRunner process_runner_;
  MediaProcessTimeouts timeouts_;
};

}  // namespace tavirel_api
