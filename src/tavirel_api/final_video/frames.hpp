#pragma once
// Still frames of a job's rendered video: the preview poster and the cover candidates, cut out
// by FFmpeg into the job's artifact folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/run_command.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"

namespace tavirel_api {

struct Settings;

inline constexpr const char* PREVIEW_FRAME_NAME = "preview_frame.jpg";
inline constexpr int MAX_COVER_FRAMES = 8;

namespace final_video {

inline constexpr double PREVIEW_FRAME_POSITION = 0.37;
inline constexpr double PREVIEW_FRAME_END_MARGIN = 0.1;
inline constexpr double COVER_FRAME_TAIL_MARGIN = 0.12;
inline constexpr double COVER_FRAME_SEGMENT_EDGE = 0.18;
// At or below this duration every cover candidate is taken at 0.
inline constexpr double COVER_FRAME_MIN_DURATION = 0.2;

// The 32-bit Mersenne Twister seeded by init_by_array, so that a seed gives the same moments
// as every other implementation of that classic generator.
class Mt19937 {
 public:
  explicit Mt19937(std::span<const std::uint32_t> key);
  std::uint32_t next();
  // A double in [0, 1) with 53 random bits, from two outputs.
  double next_unit();

 private:
  std::array<std::uint32_t, 624> state_{};
  std::size_t index_ = 624;
};

// Where the preview poster is taken: 37 % in, at least 0.1 s before the end, never negative.
double preview_frame_seek(double duration_seconds);

// The first 16 hex digits of SHA-256 of the seed text, as an unsigned integer.
std::uint64_t cover_frame_seed(std::string_view seed_text);

// One moment per equal segment of [0, duration - 0.12], drawn in the middle 64 % of its segment;
// all zero for a video of 0.2 s or less.
std::vector<double> seeded_cover_seek_points(std::uint64_t seed, double duration_seconds, int count);

// Seconds as FFmpeg takes them here: exactly three decimals ("3.700").
std::string format_seek(double seconds);

// The artifact `name` inside `artifact_dir`, when it is a regular file that stays inside that
// folder (no absolute name, no "..", no link leading out); none otherwise.
std::optional<std::filesystem::path> artifact_inside(const std::filesystem::path& artifact_dir,
                                                     const std::string& name);

// The text of `artifact_dir` joined with a name a client sent, as messages show it: empty and
// "." parts dropped, so "" and "." name the folder itself ("dir", not "dir/" or "dir/.").
std::string joined_path_text(const std::filesystem::path& artifact_dir, const std::string& name);

}  // namespace final_video

class VideoPreviewFrameExtractor : public FrameExtractor {
 public:
  // Empty collaborators take the defaults: the checked process runner and the FFprobe probe.
  explicit VideoPreviewFrameExtractor(std::shared_ptr<const Settings> settings, RunCommand run_command = {},
                                      ProbeVideo probe_video = {});

  // Writes "preview_frame.jpg".
  VideoPreviewFrameResult extract(const JobRecord& job, const std::string& artifact_name) override;
  // Writes "cover_frame_<n>.jpg", n from 1; `count` is kept within 1 to 8.
  std::vector<VideoPreviewFrameResult> extract_cover_frames(const JobRecord& job, const std::string& artifact_name,
                                                            int count,
                                                            const std::optional<std::string>& refresh_nonce) override;

  // The candidate moments: a pure function of the file (path, size, modification time), its
  // duration, the count and the nonce.
  std::vector<double> cover_frame_seek_points(const std::filesystem::path& source_video_path, double duration_seconds,
                                              int count, const std::optional<std::string>& refresh_nonce) const;

  std::filesystem::path resolve_ffmpeg() const;

 private:
  // One FFmpeg run writing the frame under a temporary name, renamed into place on success.
  void write_frame(const std::filesystem::path& ffmpeg, const std::filesystem::path& source, double seek,
                   const std::filesystem::path& frame_path, const std::filesystem::path& artifact_dir,
                   std::string_view failure_prefix, std::string_view missing_message) const;

  std::shared_ptr<const Settings> settings_;
  RunCommand run_command_;
  ProbeVideo probe_video_;
};

}  // namespace tavirel_api
