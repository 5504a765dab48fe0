#pragma once
// What a job produced: its artifact files, and still frames taken from its videos.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"

namespace tavirel_api {

struct ArtifactRecord {
  std::string name;
  std::string type;  // artifact_type_for_name(name)
  std::string path;
  std::int64_t size_bytes = 0;
  static const rec::Schema<ArtifactRecord>& schema();
};

// One file of a report or a manifest: its name, path and type, then its size when one is given.
// Reports list name, path, type; manifests list name, type, path, as ArtifactRecord does.
enum class ArtifactEntryOrder { name_path_type, name_type_path };
Json artifact_entry(const std::filesystem::path& path, std::string_view artifact_type,
                    std::optional<std::int64_t> size_bytes = std::nullopt,
                    ArtifactEntryOrder order = ArtifactEntryOrder::name_path_type);
// The size of a file for its entry: 0 when it is missing or not a regular file.
std::int64_t artifact_size(const std::filesystem::path& path);

// Artifact type by file suffix (lower case, with its dot); any other suffix, or none, is "file".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> ARTIFACT_TYPES = {{
    {".mp4", "video"},
    {".mov", "video"},
    {".wav", "audio"},
    {".mp3", "audio"},
    {".m4a", "audio"},
    {".srt", "subtitle"},
    {".ass", "subtitle"},
    {".json", "metadata"},
    {".jpg", "image"},
    {".jpeg", "image"},
    {".png", "image"},
    {".txt", "text"},
}};
inline constexpr std::string_view DEFAULT_ARTIFACT_TYPE = "file";

// The last suffix of a file name ("clip.tar.gz" -> ".gz"); none when the name has no dot, or its
// last dot is its first or last character (".json", "name.").
std::string artifact_suffix(std::string_view file_name);
// The type of a file by its suffix compared without regard to letter case.
std::string artifact_type_for_name(std::string_view file_name);

struct VideoPreviewFrameResponse {
  std::string job_id;
  std::string artifact_name;
  std::string frame_url;
  int width = 0;
  int height = 0;
  static const rec::Schema<VideoPreviewFrameResponse>& schema();
};

struct VideoCoverFrameRecord {
  int index = 0;
  std::string frame_url;
  int width = 0;
  int height = 0;
  static const rec::Schema<VideoCoverFrameRecord>& schema();
};

struct VideoCoverFramesResponse {
  std::string job_id;
  std::string artifact_name;
  std::vector<VideoCoverFrameRecord> frames;
  static const rec::Schema<VideoCoverFramesResponse>& schema();
};

}  // namespace tavirel_api
