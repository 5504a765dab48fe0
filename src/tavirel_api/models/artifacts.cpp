/*
 * Maps artifact file names to a type by their suffix, builds the JSON entry a report or manifest
 * lists for each file, reads file sizes for those entries, and declares the field schemas of
 * artifact and video-frame records. artifact_type_for_name builds on artifact_suffix, lower-casing
 * the suffix before it scans ARTIFACT_TYPES. artifact_entry lets the caller choose whether "type"
 * is set before or after "path". Each schema() builds its schema once, in a function-local static,
 * and returns that same object by reference on every later call.
 */
#include "tavirel_api/models/artifacts.hpp"

#include <sys/stat.h>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

std::string artifact_suffix(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // Three cases give no suffix: no dot at all, a dot at index 0 (".json" has dot == 0), and a
  // trailing dot ("name." has dot + 1 == size). Otherwise the suffix runs from the last dot:
  // "clip.tar.gz" has rfind at 8 and returns ".gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return {};
  return std::string(file_name.substr(dot));
}

std::string artifact_type_for_name(std::string_view file_name) {
  // Lower-casing first makes "CLIP.MP4" give ".mp4" and so "video". An empty suffix matches no
  // key, because every key in the table starts with a dot.
  const std::string suffix = text::lower(artifact_suffix(file_name));
  // A linear scan of the table that returns on the first match; a suffix missing from the table
  // falls through to DEFAULT_ARTIFACT_TYPE.
  for (const auto& [known, type] : ARTIFACT_TYPES)
    if (suffix == known) return std::string(type);
  return std::string(DEFAULT_ARTIFACT_TYPE);
}

const rec::Schema<ArtifactRecord>& ArtifactRecord::schema() {
  using R = ArtifactRecord;
  // Every field is marked required, so a record is always written with all four keys.
  static const auto s = rec::Schema<R>("ArtifactRecord", [](auto& s) {
    s.field("name", &R::name).required();
    s.field("type", &R::type).required();
    s.field("path", &R::path).required();
    s.field("size_bytes", &R::size_bytes).required();
  });
  return s;
}

const rec::Schema<VideoPreviewFrameResponse>& VideoPreviewFrameResponse::schema() {
  using R = VideoPreviewFrameResponse;
  static const auto s = rec::Schema<R>("VideoPreviewFrameResponse", [](auto& s) {
    s.field("job_id", &R::job_id).required();
    s.field("artifact_name", &R::artifact_name).required();
    s.field("frame_url", &R::frame_url).required();
    s.field("width", &R::width).required();
    s.field("height", &R::height).required();
  });
  return s;
}

const rec::Schema<VideoCoverFrameRecord>& VideoCoverFrameRecord::schema() {
  using R = VideoCoverFrameRecord;
  static const auto s = rec::Schema<R>("VideoCoverFrameRecord", [](auto& s) {
    s.field("index", &R::index).required();
    s.field("frame_url", &R::frame_url).required();
    s.field("width", &R::width).required();
    s.field("height", &R::height).required();
  });
  return s;
}

const rec::Schema<VideoCoverFramesResponse>& VideoCoverFramesResponse::schema() {
  using R = VideoCoverFramesResponse;
  static const auto s = rec::Schema<R>("VideoCoverFramesResponse", [](auto& s) {
    s.field("job_id", &R::job_id).required();
    s.field("artifact_name", &R::artifact_name).required();
    s.field("frames", &R::frames).required();
  });
  return s;
}

Json artifact_entry(const std::filesystem::path& path, std::string_view artifact_type,
                    std::optional<std::int64_t> size_bytes, ArtifactEntryOrder order) {
  // "name" is set first in both orders; the order argument only moves "type" to before or after
  // "path".
  Json entry = Json::object();
  entry["name"] = path_name(path);
  if (order == ArtifactEntryOrder::name_type_path) entry["type"] = std::string(artifact_type);
  entry["path"] = path.string();
  if (order == ArtifactEntryOrder::name_path_type) entry["type"] = std::string(artifact_type);
  // size_bytes is left out only when no size is given; a given 0 is still written.
  if (size_bytes) entry["size_bytes"] = *size_bytes;
  return entry;
}

std::int64_t artifact_size(const std::filesystem::path& path) {
  struct stat st {};
  // A failed stat (missing path) and a file that is not regular, such as a directory, both give 0,
  // so they cannot be told apart from an empty file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace tavirel_api
