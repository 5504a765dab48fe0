/*
 * Builds the immutable context every job stage works from and gives typed access to the job
 * document. Both constructors first swap a null payload for an empty JSON object, then type it
 * once with parse_job_document. The second constructor also reads the job id and artifact folder
 * from that typed document. The three accessors return the matching alternative of the job
 * variant, or throw JobPayloadKeyError naming the mode they expected.
 */
#include "tavirel_api/jobs/stages/runner_context.hpp"

#include "tavirel_api/jobs/stages/stage_errors.hpp"

namespace tavirel_api {

namespace {

// Returns a reference into the document the context holds through its shared pointer, so it stays
// valid as long as that pointer does.
template <class Document>
const Document& document_of(const JobDocument& job, const char* mode) {
  if (const auto* document = std::get_if<Document>(&job)) return *document;
  throw JobPayloadKeyError(std::string("job.json is not a ") + mode + " document");
}

// A null payload becomes an empty object, so payload() and parse_job_document always have a
// document to dereference; parse_job_document then decides whether it can be typed.
std::shared_ptr<const Json> document_or_empty(std::shared_ptr<const Json> payload) {
  return payload ? std::move(payload) : std::make_shared<const Json>(Json::object());
}

}  // namespace

// job is built from this->job_payload, not from the parameter of the same name, which has already
// been moved from; this works only because job_payload is declared before job.
RunnerContext::RunnerContext(std::string job_id, std::filesystem::path job_dir, std::filesystem::path artifact_dir,
                             std::shared_ptr<const Json> job_payload, ProgressReporter progress_reporter)
    : job_payload(document_or_empty(std::move(job_payload))),
      job(std::make_shared<const JobDocument>(parse_job_document(*this->job_payload))),
      job_id(std::move(job_id)),
      job_dir(std::move(job_dir)),
      artifact_dir(std::move(artifact_dir)),
      progress_reporter(std::move(progress_reporter)) {}

// job_id and artifact_dir are read from *job, which is declared before them and so is already
// built when they are initialised.
RunnerContext::RunnerContext(std::filesystem::path job_dir, std::shared_ptr<const Json> job_payload,
                             ProgressReporter progress_reporter)
    : job_payload(document_or_empty(std::move(job_payload))),
      job(std::make_shared<const JobDocument>(parse_job_document(*this->job_payload))),
      job_id(job_document_id(*job)),
      job_dir(std::move(job_dir)),
      artifact_dir(job_document_artifact_dir(*job)),
      progress_reporter(std::move(progress_reporter)) {}

const ScriptJobDocument& RunnerContext::script_job() const {
  return document_of<ScriptJobDocument>(*job, "script_to_preview");
}

const AvatarVideoJobDocument& RunnerContext::avatar_video_job() const {
  return document_of<AvatarVideoJobDocument>(*job, "avatar_video_preview");
}

const FinalVideoJobDocument& RunnerContext::final_video_job() const {
  return document_of<FinalVideoJobDocument>(*job, "final_video_compose");
}

}  // namespace tavirel_api
