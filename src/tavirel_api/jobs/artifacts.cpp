/*
 * Lists the regular files of a job's artifact folder in the order of their lower-cased names. When
 * a deliverable settles the job's kind, only the names that kind delivers are kept. The voice
 * check runs before the final video check, so a folder that passes both is filtered by the voice
 * names. A request member counts when payload::find finds it and json_truthy holds for it.
 */
#include "tavirel_api/jobs/artifacts.hpp"

#include <algorithm>
#include <system_error>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/payload.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

bool request_names(const JobRecord& job, std::string_view key) {
  const Json* value = payload::find(job.request, {key});
  return value && json_truthy(*value);
}

}  // namespace

bool is_voice_delivery_artifact_dir(const JobRecord& job, const fs::path& artifact_dir) {
  return request_names(job, "voice_engine") && path_exists(artifact_dir / "generated_voice.wav");
}

bool is_final_video_delivery_artifact_dir(const JobRecord& job, const fs::path& artifact_dir) {
  if (!request_names(job, "source_video_job_id") && !request_names(job, "source_temp_asset_id")) return false;
  return path_exists(artifact_dir / "final_subtitled_video.mp4");
}

std::span<const std::string_view> delivery_artifact_names(const JobRecord& job, const fs::path& artifact_dir) {
  if (is_voice_delivery_artifact_dir(job, artifact_dir)) return VOICE_DELIVERY_ARTIFACT_NAMES;
  if (is_final_video_delivery_artifact_dir(job, artifact_dir)) return FINAL_VIDEO_DELIVERY_ARTIFACT_NAMES;
  return {};
}

std::vector<ArtifactRecord> list_artifact_files(const JobRecord& job) {
  const fs::path artifact_dir(job.artifact_dir);
  // A missing folder returns early, so the throwing directory_iterator constructor is never
  // reached for it.
  if (!path_exists(artifact_dir)) return {};
  const auto delivery = delivery_artifact_names(job, artifact_dir);

  struct Entry {
    std::string key;
    fs::path path;
  };
  std::vector<Entry> entries;
  for (const auto& entry : fs::directory_iterator(artifact_dir)) {
    const fs::path name = entry.path().filename();
    entries.push_back({text::lower(name.string()), entry.path()});
  }
  // The sort is stable, so names that differ only in case keep the order the directory iterator
  // gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::vector<ArtifactRecord> records;
  for (const auto& entry : entries) {
    if (!fs::is_regular_file(entry.path)) continue;
    const std::string name = entry.path.filename().string();
    // An empty span means no deliverable matched, and every regular file is listed. Otherwise a
    // file is skipped unless its exact name, case kept, is in the list.
    if (!delivery.empty() && std::find(delivery.begin(), delivery.end(), name) == delivery.end()) continue;
    ArtifactRecord record;
    record.name = name;
    record.type = artifact_type_for_name(name);
    record.path = (artifact_dir / name).string();
    record.size_bytes = static_cast<std::int64_t>(fs::file_size(entry.path));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace tavirel_api
