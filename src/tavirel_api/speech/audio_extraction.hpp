#pragma once
// Audio extraction: the sound track of a video asset as a 16 kHz mono 16-bit PCM WAV, made by
// FFmpeg and stored as a new audio asset (or temporary asset), ready for speech recognition.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/run_command.hpp"
#include "tavirel_api/models/asr.hpp"

namespace tavirel_api {

class AssetService;

// A run failed, left no output, or the source file is missing.
class AudioExtractionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The source is not a video.
class UnsupportedAudioExtractionAssetError : public AudioExtractionError {
 public:
  using AudioExtractionError::AudioExtractionError;
};
// FFmpeg is not configured or not present: the user's to fix, not a failed run.
class AudioExtractionConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// An FFmpeg run of extraction never lasts longer than this.
inline constexpr std::chrono::seconds AUDIO_EXTRACTION_TIMEOUT{3600};

class AudioExtractionService {
 public:
  // An empty runner takes the default: the checked process runner with AUDIO_EXTRACTION_TIMEOUT;
  // a ProcessFailure of the runner becomes the extraction's error.
  AudioExtractionService(std::shared_ptr<const Settings> settings, std::shared_ptr<AssetService> asset_service,
                         RunCommand run_command = {});

  // Throws FileNotFoundError for an unknown asset, the configuration error, or AudioExtractionError.
  AudioExtractionResponse extract(const AudioExtractionRequest& request);
  TemporaryAudioExtractionResponse extract_temporary(const TemporaryAssetRecord& source_asset);

  std::shared_ptr<const Settings> settings() const { return settings_.load(); }
  // Read afresh by every call.
  void set_settings(std::shared_ptr<const Settings> settings) { settings_.store(std::move(settings)); }

  std::filesystem::path resolve_ffmpeg(const Settings& settings) const;
  // The fourteen arguments; the output is a bare file name in the run's folder.
  static std::vector<std::string> build_command(const std::filesystem::path& ffmpeg_exe,
                                                const std::filesystem::path& source_path,
                                                const std::string& output_filename);

 private:
  struct Extracted {
    std::string ffmpeg_exe;
    std::string output_filename;
    std::string content;
  };
  // The checks, the run and the read; `source_type` and `source_path` of the asset to extract from.
  Extracted run_extraction(const Settings& settings, AssetType source_type, const std::string& source_path,
                           const std::string& original_name, const std::filesystem::path& output_dir);

  std::atomic<std::shared_ptr<const Settings>> settings_;
  std::shared_ptr<AssetService> asset_service_;
  RunCommand run_command_;
};

}  // namespace tavirel_api
