// The job service's frames of a job's video: the preview frame and the cover frames.
#include <algorithm>
#include <limits>
#include <system_error>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/final_video/frames.hpp"
#include "tavirel_api/jobs/defaults.hpp"
#include "tavirel_api/jobs/job_service.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// A name that leads out of the artifact folder (a path, or a link to elsewhere) counts as a
// missing artifact: FFmpeg never reads it.
void check_frame_source(const JobRecord& job, const std::string& artifact_name, const char* missing_message) {
  // A name that is not a single file name fails at once. If the file exists, the artifact folder
  // and the file are both resolved through links, and the file's resolved parent must equal the
  // resolved folder, so a link pointing elsewhere fails. A valid name with no file behind it
  // passes this check.
  const fs::path artifact_dir(job.artifact_dir);
  const fs::path source = artifact_dir / artifact_name;
  bool inside = is_single_file_name(artifact_name);
  std::error_code ec;
  if (inside && fs::exists(source, ec)) {
    const fs::path folder = fs::weakly_canonical(fs::absolute(artifact_dir), ec);
    // Any error while resolving either path counts as outside.
    inside = !ec && fs::weakly_canonical(fs::absolute(source), ec).parent_path() == folder && !ec;
  }
  // The message is the caller's prefix followed by the joined folder and name.
  if (!inside)
    throw FinalVideoCompositionError(missing_message + final_video::joined_path_text(artifact_dir, artifact_name));
}

FrameImage read_frame(const VideoPreviewFrameResult& frame) {
  // Only the file name is returned with the frame bytes, never its folder.
  return FrameImage{frame.frame_path.filename().string(), read_file(frame.frame_path)};
}

}  // namespace

bool is_single_file_name(const std::string& name) {
  // Rejects "", ".", "..", any '/' and an embedded NUL. For example, "a/b.mp4" fails and
  // "clip.mp4" passes.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::shared_ptr<FrameExtractor> JobService::frame_extractor() const {
  // An injected extractor wins. Otherwise a default one is built from the settings on every call.
  return preview_frame_extractor_ ? preview_frame_extractor_ : make_default_frame_extractor(settings());
}

VideoPreviewFrameResult JobService::create_video_preview_frame(const std::string& job_id,
                                                               const std::string& artifact_name) {
  const JobRecord job = get_job(job_id);
  // The source is checked and the extractor picked before taking the per-job lock, so only the
  // extraction waits behind another frame request for the same job.
  check_frame_source(job, artifact_name, "Preview frame source video input does not exist: ");
  const auto extractor = frame_extractor();
  const auto held = frame_locks_.lock(job.job_id);
  return extractor->extract(job, artifact_name);
}

std::vector<VideoPreviewFrameResult> JobService::extract_cover_frames(const JobRecord& job,
                                                                      const std::string& artifact_name,
                                                                      std::int64_t count,
                                                                      const std::optional<std::string>& refresh_nonce) {
  check_frame_source(job, artifact_name, "Cover frame source video input does not exist: ");
  // Saturates to the int range, so 5000000000 becomes 2147483647. A negative count stays negative
  // and is passed on as is.
  const int clamped = static_cast<int>(
      std::clamp<std::int64_t>(count, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  // Takes no lock itself. Both callers already hold the job's frame lock, and the keyed lock is
  // not reentrant.
  return frame_extractor()->extract_cover_frames(job, artifact_name, clamped, refresh_nonce);
}

std::vector<VideoPreviewFrameResult> JobService::create_video_cover_frames(
    const std::string& job_id, const std::string& artifact_name, std::int64_t count,
    const std::optional<std::string>& refresh_nonce) {
  const JobRecord job = get_job(job_id);
  // Here the lock is taken before the source check, which runs inside extract_cover_frames.
  const auto held = frame_locks_.lock(job.job_id);
  return extract_cover_frames(job, artifact_name, count, refresh_nonce);
}

FrameImage JobService::read_video_preview_frame(const std::string& job_id, const std::string& artifact_name) {
  const JobRecord job = get_job(job_id);
  check_frame_source(job, artifact_name, "Preview frame source video input does not exist: ");
  const auto extractor = frame_extractor();
  const auto held = frame_locks_.lock(job.job_id);
  return read_frame(extractor->extract(job, artifact_name));
}

std::optional<FrameImage> JobService::read_video_cover_frame(const std::string& job_id,
                                                             const std::string& artifact_name, std::int64_t frame_index,
                                                             const std::optional<std::string>& refresh_nonce) {
  const JobRecord job = get_job(job_id);
  const auto held = frame_locks_.lock(job.job_id);
  // Always the listing's default set of four: a frame picked from a listing is the one served.
  const auto frames = extract_cover_frames(job, artifact_name, 4, refresh_nonce);
  // An index past the extracted set gives no frame. For example, index 4 of four frames gives
  // none.
  if (frame_index < 0 || frame_index >= static_cast<std::int64_t>(frames.size())) return std::nullopt;
  return read_frame(frames[static_cast<std::size_t>(frame_index)]);
}

}  // namespace tavirel_api
