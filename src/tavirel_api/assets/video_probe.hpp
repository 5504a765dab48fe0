#pragma once
// Video dimensions of an uploaded video by FFprobe, and two small text rules of the asset module:
// whether an upload's usage marks a voice sample, and the language given to speech recognition.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/assets/clip_processor.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"

namespace tavirel_api {

struct Settings;

// True when the usage, trimmed and lower-cased, is "voice_reference".
bool is_voice_reference_usage(const std::optional<std::string>& usage);

// The language trimmed and lower-cased; "zh" when that leaves nothing.
std::string normalize_language(std::string_view language);

// "landscape", "portrait" or "square".
std::string video_orientation(std::int64_t width, std::int64_t height);

// Reads the dimensions of a video's first video stream. Every problem is reported inside the
// returned document ("video_metadata_status" "skipped" or "failed"), so an upload never fails
// because of it.
class FfprobeVideoMetadataProbe : public VideoMetadataProbe {
 public:
  // An empty runner means run_process.
  explicit FfprobeVideoMetadataProbe(std::shared_ptr<const Settings> settings, ProcessRunner process_runner = {},
                                     MediaProcessTimeouts timeouts = {});

  Json probe(const std::filesystem::path& video_path) override;

  const std::shared_ptr<const Settings>& settings() const { return settings_; }

 private:
  std::shared_ptr<const Settings> settings_;
  ProcessRunner process_runner_;
  MediaProcessTimeouts timeouts_;
};

}  // namespace tavirel_api
