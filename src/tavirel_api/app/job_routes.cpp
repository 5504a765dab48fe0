/*
 * Turns HTTP requests about jobs into calls on the job service held in the app state, and turns
 * the service's results and typed errors into responses. Most handlers read path, query and body
 * through http::Checks and call done() before touching the service. They then run the call inside
 * answering(), so each listed exception type becomes its own HTTP status. Starting a job and
 * creating a cover hand their work to app.run_job_task through http::answer_later, and the answer
 * is sent when that task finishes. The frame routes share one error table and build the content
 * URLs the client follows later, and artifact downloads are limited to files directly inside the
 * job's artifact folder.
 */
#include "tavirel_api/app/job_routes.hpp"

#include <system_error>

#include "tavirel_api/app/error_answers.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/core/parallel.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/http/message.hpp"
#include "tavirel_api/jobs/errors.hpp"
#include "tavirel_api/jobs/job_service.hpp"
#include "tavirel_api/jobs/runner.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"
#include "tavirel_api/models/artifacts.hpp"
#include "tavirel_api/projects/errors.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// A missing service throws runtime_error, a type that none of the answer lists in this file name.
std::shared_ptr<JobService> job_service(App& app) {
  auto jobs = app.state.jobs.get();
  if (!jobs) throw std::runtime_error("the job service is not available");
  return jobs;
}

// An absent job_id parameter becomes an empty id, which is passed on to the service as it is.
std::string job_id_of(http::Request& rq) { return rq.path_param("job_id").value_or(""); }

http::HttpError not_found(const char* detail) { return http::HttpError(404, detail); }

// Shared by the create routes whose request names a project.
constexpr ErrorAnswer PROJECT_NOT_FOUND = answer<ProjectNotFoundError>(404, "Project not found");

// The media type of a served job file; unknown types as plain text.
std::string media_type_of(const std::string& filename) { return guess_mime_type(filename).value_or("text/plain"); }

// The frame's bytes become the body, sent as an attachment under the frame's own file name, with
// the media type guessed from that name.
http::Response frame_response(const FrameImage& frame) {
  http::Response r;
  r.body = frame.bytes;
  r.content_type = media_type_of(frame.file_name);
  r.headers.emplace_back("Content-Disposition", http::attachment_disposition(frame.file_name));
  return r;
}

// The query of the frame routes: the artifact, and for cover frames the nonce.
struct FrameQuery {
  std::string artifact_name;
  std::optional<std::string> refresh_nonce;
};

// artifact_name falls back to the source video artifact when the query omits it, and refresh_nonce
// stays empty when it is absent.
FrameQuery frame_query(http::Checks& chk) {
  return FrameQuery{chk.query_text("artifact_name", DEFAULT_SOURCE_VIDEO_ARTIFACT_NAME),
                    chk.query_text("refresh_nonce")};
}

// Errors of the frame operations, as all four frame routes answer them: a frame that can't be
// taken is not there.
constexpr ErrorAnswer FRAME_ERROR_ANSWERS[] = {
    answer<JobNotFoundError>(404, "Job not found"),
    answer<FinalVideoConfigurationError>(424),
    answer<FinalVideoCompositionError>(404),
};

// Every frame route runs its service call through this wrapper, so the same error types get the
// same statuses on all four routes.
template <class F>
auto map_frame_errors(F&& call) {
  return answering(FRAME_ERROR_ANSWERS, std::forward<F>(call));
}

}  // namespace

// Both the folder and the file are resolved with weakly_canonical, so ".." and symlinks are
// followed before the comparison. The file's resolved parent must equal the resolved folder
// exactly, so a name that ends up anywhere else answers 404. Example: with artifact_dir
// "jobs/7/out" and name "a.mp4", the folder resolves to an absolute ".../jobs/7/out", the file's
// parent is that same path, and the check passes.
fs::path resolve_job_artifact_content_path(const JobRecord& job, const std::string& artifact_name) {
  // The single-file-name check comes first, so a name with separators is refused before the
  // filesystem is touched.
  if (!is_single_file_name(artifact_name)) throw not_found("Artifact not found");
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(job.artifact_dir), ec);
  const fs::path file = fs::weakly_canonical(folder / artifact_name, ec);
  if (ec || file.parent_path() != folder) throw not_found("Artifact not found");
  // Uses the error_code overload, so directories, missing files and unreadable paths all answer
  // 404 rather than throwing.
  if (!fs::is_regular_file(file, ec)) throw not_found("Artifact file not found");
  return file;
}

// Example: index 2, the default artifact and nonce "abc" give frame_index=2, refresh_nonce=abc. An
// empty nonce is left out, just as a missing one is.
std::vector<std::pair<std::string, std::string>> cover_frame_query_params(
    std::int64_t frame_index, const std::string& artifact_name, const std::optional<std::string>& refresh_nonce) {
  std::vector<std::pair<std::string, std::string>> params{{"frame_index", std::to_string(frame_index)}};
  if (artifact_name != DEFAULT_SOURCE_VIDEO_ARTIFACT_NAME) params.emplace_back("artifact_name", artifact_name);
  if (refresh_nonce && !refresh_nonce->empty()) params.emplace_back("refresh_nonce", *refresh_nonce);
  return params;
}

namespace routes {

// The service first reports a size bound, which is used to reserve the body (the extra 2 is for
// the brackets), then delivers the rows batch by batch. Each batch is serialized in parallel
// chunks and appended in batch order. Example: batches [a] and [b] give "[a", then ",b", then "]".
http::Response list_jobs(App& app, http::Request&) {
  // The compact form of the list written batch by batch into one body, its items side by side:
  // the answer is held once, and at most one batch of rows beside it.
  std::string body;
  bool first = true;
  job_service(app)->list_jobs_in_batches([&](std::size_t bound) { body.reserve(bound + 2); },
                                         [&](std::vector<JobRecord> jobs) {
                                           // There is one slot per job, so the chunks write
                                           // disjoint indexes and the order stays that of the
                                           // batch, whichever chunk finishes first.
                                           std::vector<std::string> items(jobs.size());
                                           for_each_chunk(jobs.size(), [&](std::size_t begin, std::size_t end) {
                                             for (std::size_t i = begin; i < end; ++i) {
                                               const Json item = rec::to_json(jobs[i]);
                                               jobs[i] = JobRecord{};  // its request is in `item` now
                                               items[i] = dump_compact(item);
                                             }
                                           });
                                           // Appending happens here, on the calling thread, after
                                           // the parallel step, so body and first are never
                                           // touched concurrently.
                                           for (const auto& item : items) {
                                             body += first ? '[' : ',';
                                             body += item;
                                             first = false;
                                           }
                                         });
  // When no item was written, the whole "[]" is appended; otherwise only the closing bracket.
  body += first ? "[]" : "]";
  http::Response r;
  r.body = std::move(body);
  return r;
}

// A malformed body is answered by Checks before the service runs. An unknown project answers 404,
// and success answers 201 with the new record.
http::Response create_job(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto body = chk.body<CreateJobRequest>();
  chk.done();
  return answering({PROJECT_NOT_FOUND},
                   [&] { return http::record_response(job_service(app)->create_job(body), 201); });
}

// The missing sources each answer 404 with their own text, and an invalid source audio asset
// answers 400.
http::Response create_video_job(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto body = chk.body<CreateVideoJobRequest>();
  chk.done();
  return answering({PROJECT_NOT_FOUND, answer<JobNotFoundError>(404, "Source job not found"),
                    answer<AvatarLibraryItemNotFoundError>(404, "Avatar library item not found"),
                    answer<AvatarAssetNotFoundError>(404, "Avatar asset not found"),
                    answer<SourceAudioAssetNotFoundError>(404, "Source audio asset not found"),
                    answer<SourceAudioAssetInvalidError>(400)},
                   [&] { return http::record_response(job_service(app)->create_video_job(body), 201); });
}

// The deferred lambda captures the service pointer and a copy of the body by value, because it
// runs after this handler has returned. Only app is captured by reference.
http::Response create_cover_job(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto body = chk.body<CreateCoverJobRequest>();
  chk.done();
  // The cover is rendered at once, on a job thread: its stage errors answer as a started job's do.
  return http::answer_later(
      [&app](std::function<void()> task) { app.run_job_task(std::move(task)); },
      [jobs = job_service(app), body] {
        // Along with the source-lookup errors, STAGE_ERROR_ANSWERS maps the errors raised while
        // the cover is rendered.
        return answering({PROJECT_NOT_FOUND, answer<SourceVideoJobNotFoundError>(404, "Source video job not found"),
                          answer<SourceVideoArtifactNotFoundError>(404, "Source video artifact not found"),
                          answer<SourceImageTemporaryAssetNotFoundError>(404, "Source temporary image not found")},
                         STAGE_ERROR_ANSWERS, [&] { return http::record_response(jobs->create_cover_job(body), 201); });
      });
}

// Here the source audio asset is the background music, so its 404 text names it that way. PiP
// asset errors follow the same 404 and 400 pattern as audio.
http::Response create_final_video_job(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto body = chk.body<CreateFinalVideoJobRequest>();
  chk.done();
  return answering({PROJECT_NOT_FOUND, answer<SourceVideoJobNotFoundError>(404, "Source video job not found"),
                    answer<SourceVideoArtifactNotFoundError>(404, "Source video artifact not found"),
                    answer<SourceVideoTemporaryAssetNotFoundError>(404, "Source temporary video not found"),
                    answer<SourceAudioAssetNotFoundError>(404, "Background music asset not found"),
                    answer<SourceAudioAssetInvalidError>(400), answer<PipAssetNotFoundError>(404, "PiP asset not found"),
                    answer<PipAssetInvalidError>(400)},
                   [&] { return http::record_response(job_service(app)->create_final_video_job(body), 201); });
}

// The frame is created by the service, but only its size and a link to the content route are
// answered. artifact_name is put in the link only when it is not the default, because the content
// route falls back to that same default. Example: job "j1" and artifact "clip.mp4" give
// "/api/video-preview-frames/j1/content?artifact_name=clip.mp4".
http::Response get_video_preview_frame(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const std::string job_id = job_id_of(rq);
  const FrameQuery query = frame_query(chk);
  chk.done();
  const auto frame =
      map_frame_errors([&] { return job_service(app)->create_video_preview_frame(job_id, query.artifact_name); });
  VideoPreviewFrameResponse response;
  response.job_id = job_id;
  response.artifact_name = query.artifact_name;
  response.frame_url = "/api/video-preview-frames/" + job_id + "/content";
  if (query.artifact_name != DEFAULT_SOURCE_VIDEO_ARTIFACT_NAME)
    response.frame_url.append("?").append(http::form_encode({{"artifact_name", query.artifact_name}}));
  response.width = frame.width;
  response.height = frame.height;
  return http::record_response(response);
}

// Reads a frame already created by the route above, with the same query defaults and error table.
http::Response get_video_preview_frame_content(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const std::string job_id = job_id_of(rq);
  const FrameQuery query = frame_query(chk);
  chk.done();
  return frame_response(
      map_frame_errors([&] { return job_service(app)->read_video_preview_frame(job_id, query.artifact_name); }));
}

// A count missing from the query means 4 frames. Each returned frame gets its position as its
// index, and its URL carries that index plus the same artifact and nonce, so the content route
// reads back that exact frame.
http::Response get_video_cover_frames(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const std::string job_id = job_id_of(rq);
  const FrameQuery query = frame_query(chk);
  const std::int64_t count = chk.query_int("count", 4).value_or(4);
  chk.done();
  const auto frames = map_frame_errors([&] {
    return job_service(app)->create_video_cover_frames(job_id, query.artifact_name, count, query.refresh_nonce);
  });
  VideoCoverFramesResponse response;
  response.job_id = job_id;
  response.artifact_name = query.artifact_name;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The position is needed as int64 for the URL query and as int for the record.
    const auto index = static_cast<std::int64_t>(i);
    VideoCoverFrameRecord record;
    record.index = static_cast<int>(i);
    record.frame_url = "/api/video-cover-frames/" + job_id + "/content?" +
                       http::form_encode(cover_frame_query_params(index, query.artifact_name, query.refresh_nonce));
    record.width = frames[i].width;
    record.height = frames[i].height;
    response.frames.push_back(std::move(record));
  }
  return http::record_response(response);
}

http::Response get_video_cover_frame_content(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const std::string job_id = job_id_of(rq);
  const FrameQuery query = frame_query(chk);
  // A missing frame_index means the first frame, 0.
  const std::int64_t frame_index = chk.query_int("frame_index", 0).value_or(0);
  chk.done();
  const auto frame = map_frame_errors([&] {
    return job_service(app)->read_video_cover_frame(job_id, query.artifact_name, frame_index, query.refresh_nonce);
  });
  // The service returns an empty optional when it has no frame for this index, and this route
  // answers that with 404.
  if (!frame) throw not_found("Cover frame not found");
  return frame_response(*frame);
}

http::Response get_job(App& app, http::Request& rq) {
  return answering({answer<JobNotFoundError>(404, "Job not found")},
                   [&] { return http::record_response(job_service(app)->get_job(job_id_of(rq))); });
}

// An unknown job and a job without a status document answer the same 404 text, so clients cannot
// tell them apart.
http::Response get_job_status(App& app, http::Request& rq) {
  return answering({answer<JobNotFoundError>(404, "Job status not found"),
                    answer<StatusDocumentMissingError>(404, "Job status not found")},
                   [&] { return http::record_response(job_service(app)->read_status(job_id_of(rq))); });
}

// The start runs in two phases. begin_job runs right away, so an unknown job (404) or one already
// running (409) fails the request before anything is queued. run_started then runs on a job
// thread, and its stage errors and interruptions (503) become the deferred answer.
http::Response start_job(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto body = chk.body<StartJobRequest>();
  chk.done();
  auto jobs = job_service(app);
  auto started = answering({answer<JobNotFoundError>(404, "Job not found"), answer<JobAlreadyRunningError>(409)}, [&] {
    // Held in a shared_ptr so the deferred lambda can capture it by copy and keep it alive until
    // the pipeline has run.
    return std::make_shared<JobService::StartedJob>(jobs->begin_job(job_id_of(rq), body.dry_run));
  });
  // The pipeline runs on a job thread; the start is answered when it ends.
  return http::answer_later([&app](std::function<void()> task) { app.run_job_task(std::move(task)); },
                            [jobs, started] {
                              return answering({answer<JobsInterruptedError>(503)}, STAGE_ERROR_ANSWERS,
                                               [&] { return http::record_response(jobs->run_started(*started)); });
                            });
}

// A job the service refuses to cancel answers 409.
http::Response cancel_job(App& app, http::Request& rq) {
  return answering({answer<JobNotFoundError>(404, "Job not found"), answer<JobNotCancellableError>(409)},
                   [&] { return http::record_response(job_service(app)->cancel_queued_job(job_id_of(rq))); });
}

http::Response delete_job(App& app, http::Request& rq) {
  // The id is read before the call so the answer can echo it back as {"deleted_job": id}.
  const std::string job_id = job_id_of(rq);
  answering({answer<JobNotFoundError>(404, "Job not found"), answer<JobNotDeletableError>(409)},
            [&] { job_service(app)->delete_job(job_id); });
  return http::json_response(Json{{"deleted_job", job_id}});
}

http::Response get_job_logs(App& app, http::Request& rq) {
  return answering({answer<JobNotFoundError>(404, "Job log not found")},
                   [&] { return http::record_response(job_service(app)->read_log(job_id_of(rq))); });
}

http::Response get_job_artifacts(App& app, http::Request& rq) {
  return answering({answer<JobNotFoundError>(404, "Job not found")},
                   [&] { return http::list_response(job_service(app)->list_artifacts(job_id_of(rq))); });
}

// The job is looked up first, so an unknown job answers 404 before the artifact name is examined.
http::Response get_job_artifact_content(App& app, http::Request& rq) {
  const JobRecord job = answering({answer<JobNotFoundError>(404, "Job not found")},
                                  [&] { return job_service(app)->get_job(job_id_of(rq)); });
  const fs::path path = resolve_job_artifact_content_path(job, rq.path_param("artifact_name").value_or(""));
  // The name sent back and used for the media type comes from the resolved path, which falls back
  // to text/plain when the type is unknown.
  const std::string filename = path.filename().string();
  return http::download_response(path, media_type_of(filename), filename);
}

}  // namespace routes
}  // namespace tavirel_api
