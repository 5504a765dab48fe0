#pragma once
// The writers of the job document "job.json", one per kind of job: each builds the typed
// document of its mode from what the job was created with (the records are in
// jobs/stages/job_document.hpp).
#include <filesystem>
#include <optional>
#include <string>

#include "tavirel_api/jobs/stages/job_document.hpp"
#include "tavirel_api/models/assets.hpp"
#include "tavirel_api/models/final_video.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

// The job whose subtitle timeline a final video reuses, and that file; both none when none.
struct SourceSubtitleTimeline {
  std::optional<std::string> job_id;
  std::optional<std::filesystem::path> path;
};

// From the job's request payload; a payload without script_text, rewrite_enabled or
// voice_engine throws JobPayloadKeyError.
ScriptJobDocument script_job_document(const JobRecord& job);

// Exactly one of `source_job` and `source_audio_asset` is given.
AvatarVideoJobDocument video_job_document(const JobRecord& job, const JobRecord* source_job,
                                          const AssetRecord* source_audio_asset, const LibraryItemRow& avatar_item,
                                          const AssetRecord& avatar_asset);

// `pip_settings`: the resolved picture-in-picture settings, or none for the request's own.
FinalVideoJobDocument final_video_job_document(const JobRecord& job, const CreateFinalVideoJobRequest& request,
                                               const JobRecord* source_job,
                                               const std::filesystem::path& source_video_path,
                                               const AssetRecord* background_music_asset, const Json* pip_settings,
                                               const SourceSubtitleTimeline& timeline);

CoverJobDocument cover_job_document(const JobRecord& job, const CreateCoverJobRequest& request,
                                    const JobRecord* source_job, const std::filesystem::path& source_image_path);

// Replaces "<job_dir>/job.json" with the document.
void write_job_document(const JobRecord& job, const JobDocument& document);

}  // namespace tavirel_api
