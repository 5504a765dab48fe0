#pragma once
// What the preview stage asks of its builder; its errors are the Preview ones of stage_errors.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "tavirel_api/jobs/stages/stage_errors.hpp"

namespace tavirel_api {

struct RunnerContext;

struct PreviewGenerationResult {
  std::filesystem::path preview_path;
  std::filesystem::path report_path;
  std::int64_t size_bytes = 0;
};

class PreviewBuilder {
 public:
  virtual ~PreviewBuilder() = default;
  virtual PreviewGenerationResult build(const RunnerContext& context, const std::filesystem::path& audio_path,
                                        const std::filesystem::path& subtitle_path,
                                        std::optional<double> duration_seconds) = 0;
};

}  // namespace tavirel_api
