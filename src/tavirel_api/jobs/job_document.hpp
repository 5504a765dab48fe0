#pragma once
// The job document "job.json": what a job is (its mode), its inputs as resolved when it was
// created, its pipeline switches and where its artifacts go. Written once, when the job is
// created; the runner reads it at every start. One builder per kind of job.
#include <filesystem>
#include <optional>
#include <string>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/models/assets.hpp"
#include "tavirel_api/models/final_video.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

inline constexpr const char* MODE_SCRIPT_TO_PREVIEW = "script_to_preview";
inline constexpr const char* MODE_AVATAR_VIDEO_PREVIEW = "avatar_video_preview";
inline constexpr const char* MODE_FINAL_VIDEO_COMPOSE = "final_video_compose";
inline constexpr const char* MODE_COVER_COMPOSE = "cover_compose";

// The job whose subtitle timeline a final video reuses, and that file; both none when none.
struct SourceSubtitleTimeline {
  std::optional<std::string> job_id;
  std::optional<std::filesystem::path> path;
};

// From the job's request payload; a payload without script_text, rewrite_enabled or
// voice_engine throws JobPayloadKeyError.
Json script_job_document(const JobRecord& job);

// Exactly one of `source_job` and `source_audio_asset` is given.
Json video_job_document(const JobRecord& job, const JobRecord* source_job, const AssetRecord* source_audio_asset,
                        const LibraryItemRow& avatar_item, const AssetRecord& avatar_asset);

// `pip_settings`: the resolved picture-in-picture settings, or none for the request's own.
Json final_video_job_document(const JobRecord& job, const CreateFinalVideoJobRequest& request,
                              const JobRecord* source_job, const std::filesystem::path& source_video_path,
                              const AssetRecord* background_music_asset, const Json* pip_settings,
                              const SourceSubtitleTimeline& timeline);

Json cover_job_document(const JobRecord& job, const CreateCoverJobRequest& request, const JobRecord* source_job,
                        const std::filesystem::path& source_image_path);

// Replaces "<job_dir>/job.json" with the document.
void write_job_document(const JobRecord& job, const Json& document);

}  // namespace tavirel_api
