#pragma once
// The files a job produced: its artifact folder listed for the user, limited to what is
// delivered when a voice job's or a final video's deliverable exists.
#include <array>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "tavirel_api/models/artifacts.hpp"
#include "tavirel_api/models/jobs.hpp"

namespace tavirel_api {

inline constexpr std::array<std::string_view, 2> VOICE_DELIVERY_ARTIFACT_NAMES{"generated_voice.wav", "preview.mp4"};
inline constexpr std::array<std::string_view, 1> FINAL_VIDEO_DELIVERY_ARTIFACT_NAMES{"final_subtitled_video.mp4"};

// The request names a voice engine and the voice file exists.
bool is_voice_delivery_artifact_dir(const JobRecord& job, const std::filesystem::path& artifact_dir);
// The request names a source video (job or temporary) and the final video exists.
bool is_final_video_delivery_artifact_dir(const JobRecord& job, const std::filesystem::path& artifact_dir);
// The names a listing is limited to; empty when every file is listed.
std::span<const std::string_view> delivery_artifact_names(const JobRecord& job,
                                                          const std::filesystem::path& artifact_dir);

// The regular files directly in the job's artifact folder (links followed), ordered by their
// lower-cased names, filtered by the delivery names that apply. A missing folder lists nothing.
std::vector<ArtifactRecord> list_artifact_files(const JobRecord& job);

}  // namespace tavirel_api
