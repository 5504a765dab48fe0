#pragma once
// The quick-look video of a script job: what the preview stage asks of its builder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace tavirel_api {

struct RunnerContext;

struct PreviewGenerationResult {
  std::filesystem::path preview_path;
  std::filesystem::path report_path;
  std::int64_t size_bytes = 0;
};

// FFmpeg is not configured or missing: the user repairs it in the settings.
class PreviewConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An input is missing, FFmpeg failed, or it left no output.
class PreviewGenerationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PreviewBuilder {
 public:
  virtual ~PreviewBuilder() = default;
  virtual PreviewGenerationResult build(const RunnerContext& context, const std::filesystem::path& audio_path,
                                        const std::filesystem::path& subtitle_path,
                                        std::optional<double> duration_seconds) = 0;
};

}  // namespace tavirel_api
