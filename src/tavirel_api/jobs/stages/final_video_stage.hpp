/*
 * Declares three abstract interfaces whose implementations live elsewhere. Each returns a plain
 * result struct of paths, sizes or dimensions. The context, job record and cover request are only
 * forward-declared, so callers pass them by reference without needing their definitions.
 */
#pragma once
// What jobs ask of final-video composition: the composer, frame extraction and cover images,
// with the two error kinds every caller tells apart.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/jobs/stages/stage_errors.hpp"

namespace tavirel_api {

// Forward declarations are enough because every use below takes these types by const reference.
struct RunnerContext;
struct JobRecord;
struct CreateCoverJobRequest;

struct FinalVideoCompositionResult {
  std::filesystem::path video_path;
  std::filesystem::path manifest_path;
  std::filesystem::path subtitle_ass_path;
  std::filesystem::path subtitle_srt_path;
  std::filesystem::path subtitle_timeline_path;
  // Zero until a composer fills it in; a default-constructed result also has empty paths.
  std::int64_t size_bytes = 0;
};

class FinalVideoComposer {
 public:
  virtual ~FinalVideoComposer() = default;
  virtual FinalVideoCompositionResult build(const RunnerContext& context) = 0;
};

struct VideoPreviewFrameResult {
  std::filesystem::path frame_path;
  int width = 0;
  int height = 0;
};

class FrameExtractor {
 public:
  virtual ~FrameExtractor() = default;
  virtual VideoPreviewFrameResult extract(const JobRecord& job, const std::string& artifact_name) = 0;
  // The interface does not tie the returned vector's length to count; refresh_nonce may be
  // nullopt.
  virtual std::vector<VideoPreviewFrameResult> extract_cover_frames(
      const JobRecord& job, const std::string& artifact_name, int count,
      const std::optional<std::string>& refresh_nonce) = 0;
};

struct CoverImageResult {
  std::filesystem::path cover_path;
  std::filesystem::path manifest_path;
  std::int64_t size_bytes = 0;
};

class CoverComposer {
 public:
  virtual ~CoverComposer() = default;
  virtual CoverImageResult build(const JobRecord& job, const std::filesystem::path& source_image_path,
                                 const CreateCoverJobRequest& request) = 0;
};

}  // namespace tavirel_api
