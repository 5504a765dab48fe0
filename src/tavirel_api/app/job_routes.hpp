#pragma once
// HTTP handlers of jobs: creation of the four kinds, reads (job, status, log, artifacts),
// start, cancel and delete, and the preview and cover frames of a job's video.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"
#include "tavirel_api/models/jobs.hpp"

namespace tavirel_api {

// The resolved file `artifact_name` names directly in the job's artifact folder: 404 "Artifact
// not found" for a name that is not a bare file name or resolves elsewhere, 404 "Artifact file
// not found" when it is not a regular file.
std::filesystem::path resolve_job_artifact_content_path(const JobRecord& job, const std::string& artifact_name);

// The query of one cover frame's URL: frame_index, then artifact_name unless it is the default,
// then refresh_nonce when it is given.
std::vector<std::pair<std::string, std::string>> cover_frame_query_params(
    std::int64_t frame_index, const std::string& artifact_name, const std::optional<std::string>& refresh_nonce);

namespace routes {

http::Response list_jobs(App& app, http::Request& rq);                        // GET /api/jobs
http::Response create_job(App& app, http::Request& rq);                       // POST /api/jobs (201)
http::Response create_video_job(App& app, http::Request& rq);                 // POST /api/video-jobs (201)
http::Response create_cover_job(App& app, http::Request& rq);                 // POST /api/cover-jobs (201)
http::Response create_final_video_job(App& app, http::Request& rq);           // POST /api/final-video-jobs (201)
http::Response get_video_preview_frame(App& app, http::Request& rq);          // GET /api/video-preview-frames/{job_id}
http::Response get_video_preview_frame_content(App& app, http::Request& rq);  // .../{job_id}/content
http::Response get_video_cover_frames(App& app, http::Request& rq);           // GET /api/video-cover-frames/{job_id}
http::Response get_video_cover_frame_content(App& app, http::Request& rq);    // .../{job_id}/content
http::Response get_job(App& app, http::Request& rq);                          // GET /api/jobs/{job_id}
http::Response get_job_status(App& app, http::Request& rq);                   // GET /api/jobs/{job_id}/status
http::Response start_job(App& app, http::Request& rq);                        // POST /api/jobs/{job_id}/start
http::Response cancel_job(App& app, http::Request& rq);                       // POST /api/jobs/{job_id}/cancel
http::Response delete_job(App& app, http::Request& rq);                       // DELETE /api/jobs/{job_id}
http::Response get_job_logs(App& app, http::Request& rq);                     // GET /api/jobs/{job_id}/logs
http::Response get_job_artifacts(App& app, http::Request& rq);                // GET /api/jobs/{job_id}/artifacts
http::Response get_job_artifact_content(App& app, http::Request& rq);  // GET .../artifacts/{artifact_name}/content

}  // namespace routes
}  // namespace tavirel_api
