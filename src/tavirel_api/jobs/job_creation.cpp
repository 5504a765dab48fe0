// The job service's creation of the four kinds of job, and the sources they resolve first.
#include <algorithm>
#include <system_error>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/assets/clip_processor.hpp"
#include "tavirel_api/assets/temporary_assets.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/defaults.hpp"
#include "tavirel_api/jobs/errors.hpp"
#include "tavirel_api/jobs/job_service.hpp"
#include "tavirel_api/jobs/payload.hpp"
#include "tavirel_api/jobs/status_files.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// A file a request names that will reach FFmpeg: an absolute path of an existing regular file,
// never a protocol, device or pipe.
bool is_plain_file_path(const std::string& text) {
  // Empty text and text with an embedded NUL are refused before a path is built. The error_code
  // overload makes a check that can't be made answer false instead of throwing.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  const fs::path path(text);
  std::error_code ec;
  return path.is_absolute() && fs::is_regular_file(path, ec);
}

// An empty string counts as not given, so an empty id falls back exactly like an absent one.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// The project of a job made from another: the one the request names, else the source job's.
std::optional<std::string> owning_project(const std::optional<std::string>& requested,
                                          const std::optional<JobRecord>& source_job) {
  // Example: a request naming project Q gives Q, even when the source job is in P. A request
  // naming none gives P. Neither gives no project.
  if (given(requested)) return requested;
  if (source_job && given(source_job->project_id)) return source_job->project_id;
  return std::nullopt;
}

// A creation request as the job keeps it, with the project it was filed under.
template <class Request>
Json request_payload_in(const Request& request, const std::optional<std::string>& project) {
  Json payload = job_request_json(request);
  // The project is written only when one was resolved, so a project inherited from the source job
  // ends up in the request the job keeps.
  if (project) payload["project_id"] = *project;
  return payload;
}

const std::string* payload_text(const Json& payload, std::string_view key) {
  const Json* value = payload::find(payload, {key});
  // Returns null both when the key is absent and when it holds a non-string, so a number stored
  // there reads as not given.
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<std::string> voice_prompt_text_from_metadata(const Json& metadata) {
  // Keys are tried in order and the first trimmed non-empty string wins. For example, a blank
  // prompt_text with transcript_text " hi " gives "hi".
  if (!metadata.is_object()) return std::nullopt;
  for (const char* key : {"prompt_text", "transcript_text", "reference_prompt_text"}) {
    const auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_string()) continue;
    std::string value = text::trim(it->get_ref<const std::string&>());
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::pair<fs::path, std::string>> find_temporary_asset(
    const fs::path& jobs_dir, const std::string& temp_asset_id,
    std::initializer_list<const char*> allowed_asset_types) {
  // An id that fails is_safe_temp_asset_id never reaches the file system.
  if (!is_safe_temp_asset_id(temp_asset_id)) return std::nullopt;
  for (const char* asset_type : allowed_asset_types) {
    std::error_code ec;
    // A missing or unreadable type folder is skipped, so the order of allowed_asset_types decides
    // which type wins when both folders hold a match.
    const fs::path root = fs::weakly_canonical(fs::absolute(jobs_dir / TEMP_ASSETS_DIR_NAME / asset_type), ec);
    if (ec || !fs::is_directory(root, ec)) continue;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Any name beginning with the id matches. Among several matches, the first one the iterator
      // yields that passes the checks below is returned.
      if (!name.starts_with(temp_asset_id)) continue;
      std::error_code file_ec;
      if (!fs::is_regular_file(it->path(), file_ec)) continue;
      const fs::path found = fs::weakly_canonical(it->path(), file_ec);
      // The canonical path must stay below the canonical root, so a link leading out of the folder
      // is passed over.
      if (!file_ec && lies_below(root, found)) return std::pair{found, std::string(asset_type)};
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Shared steps

JobRecord JobService::new_job_record(Json request_payload, const std::string& output_type,
                                     const std::optional<std::string>& project_id, JobStatus status) {
  const auto settings = this->settings();
  const std::string job_id = timestamped_id();
  const DateTime now = DateTime::now_utc();
  std::string project;
  // An explicit non-empty project argument wins over a project_id string already in the payload.
  if (given(project_id))
    project = *project_id;
  else if (const std::string* from_payload = payload_text(request_payload, "project_id"))
    project = *from_payload;

  fs::path job_dir, artifact_dir;
  // A project job lives under its project's folder, with artifacts grouped by output_type, and the
  // payload is rewritten to name that project. Without a project, both folders sit directly under
  // the settings' jobs and outputs directories.
  if (!project.empty()) {
    const fs::path project_dir = project_service()->resolve_project_dir(project);
    job_dir = project_dir / "jobs" / job_id;
    artifact_dir = project_dir / "outputs" / output_type / job_id;
    request_payload["project_id"] = project;
  } else {
    job_dir = settings->jobs_dir / job_id;
    artifact_dir = settings->outputs_dir / job_id;
  }
  // Both folders exist before the record is returned, so enter_queued_job can write into them. A
  // failure here throws from create_directories.
  fs::create_directories(job_dir / "logs");
  fs::create_directories(artifact_dir);

  JobRecord job;
  job.job_id = job_id;
  if (!project.empty()) job.project_id = project;
  job.status = status;
  job.request = std::move(request_payload);
  job.job_dir = job_dir.string();
  job.artifact_dir = artifact_dir.string();
  job.created_at = now;
  job.updated_at = now;
  return job;
}

void JobService::enter_queued_job(const JobRecord& job, const std::function<JobDocument()>& document,
                                  const std::string& status_message, const std::string& log_message,
                                  const std::string& output_type) {
  // The callback builds the document inside the try, so a throw while building it also reaches
  // discard_new_job. Any throw is rethrown after cleanup.
  try {
    write_job_document(job, document());
    write_service_status(job.job_dir, "queued", 0, status_message, job.created_at);
    append_service_log(job.job_dir, log_message);
    store_->upsert_job(job);
    record_project_job(job, output_type);
  } catch (...) {
    discard_new_job(job);
    throw;
  }
}

void JobService::discard_new_job(const JobRecord& job) noexcept {
  // A refused creation (a full disk, a request without a member the document needs) leaves no
  // row, folder or project entry behind.
  try {
    // A failed delete_job also skips the project removal, because both share one try. Every
    // failure is swallowed: the function is noexcept and runs while another exception is in
    // flight.
    store_->delete_job(job.job_id);
    if (job.project_id && !job.project_id->empty()) project_service()->delete_job_record(*job.project_id, job.job_id);
  } catch (...) {
  }
  const auto settings = this->settings();
  for (const fs::path& folder : {fs::path(job.artifact_dir), fs::path(job.job_dir)}) {
    try {
      // A folder is removed only if ensure_job_delete_path_is_safe accepts its canonical path. If
      // that check throws, the folder stays and the other folder is still tried.
      ensure_job_delete_path_is_safe(*settings, fs::weakly_canonical(fs::absolute(folder)));
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    } catch (...) {
    }
  }
}

JobRecord JobService::get_source_video_job(const std::string& job_id) const {
  try {
    return get_job(job_id);
  } catch (const JobNotFoundError&) {
    // current_exception captures the caught JobNotFoundError as the cause; any other exception
    // from get_job passes through unchanged.
    throw SourceVideoJobNotFoundError(job_id, std::current_exception());
  }
}

// ---------------------------------------------------------------------------------------------
// Script to preview

void JobService::hydrate_voice_reference(Json& request_payload) const {
  // Nothing changes unless the payload names an existing voice library item. If its asset is
  // missing, the prompt can still come from the item.
  const std::string* item_id = payload_text(request_payload, "reference_voice_item_id");
  if (!item_id || item_id->empty()) return;
  const auto item = store_->get_library_item(LibraryType::voice, *item_id);
  if (!item) return;
  const auto asset = store_->get_asset(item->asset_id);

  if (asset) {
    // A clip path from the asset's metadata overrides the request's path. Without a clip, the
    // asset's own path fills it only when the request left it empty.
    if (auto clip = reference_audio_path_from_metadata(asset->metadata)) {
      request_payload["reference_audio_path"] = *clip;
    } else {
      const std::string* own = payload_text(request_payload, "reference_audio_path");
      if (!own || own->empty()) request_payload["reference_audio_path"] = asset->path;
    }
  }
  const auto asset_prompt = asset ? voice_prompt_text_from_metadata(asset->metadata) : std::nullopt;
  const auto library_prompt = voice_prompt_text_from_metadata(item->metadata);
  const std::string* own_prompt = payload_text(request_payload, "voice_prompt_text");
  // Precedence is asset metadata, then the request's own text trimmed, then the library item's
  // metadata. For example, a request prompt "hello " with no asset prompt is stored as "hello".
  if (asset_prompt)
    request_payload["voice_prompt_text"] = *asset_prompt;
  else if (own_prompt && !own_prompt->empty())
    request_payload["voice_prompt_text"] = text::trim(*own_prompt);
  else if (library_prompt)
    request_payload["voice_prompt_text"] = *library_prompt;
}

JobRecord JobService::create_job(const CreateJobRequest& request) {
  settings()->ensure_dirs();
  Json request_payload = job_request_json(request);
  // Hydration runs before the check below, so the library can have replaced what the caller typed.
  hydrate_voice_reference(request_payload);
  // A reference audio path the caller typed (not one the voice library gave) must name a file.
  const std::string* reference_audio = payload_text(request_payload, "reference_audio_path");
  // Equality with request.reference_audio_path is how a typed path is told apart. The failure is
  // reported at body.reference_audio_path together with the offending value.
  if (reference_audio && request.reference_audio_path && *reference_audio == *request.reference_audio_path &&
      !is_plain_file_path(*reference_audio)) {
    rec::Failures failures;
    const rec::Path body = rec::root("body");
    rec::add_rule_failure(failures, body.child("reference_audio_path"),
                          "reference_audio_path must be the absolute path of an existing audio file", *reference_audio);
    throw rec::ValidationError(std::move(failures));
  }

  const JobRecord job = new_job_record(std::move(request_payload), "voice");
  enter_queued_job(job, [&] { return JobDocument(script_job_document(job)); }, "Job queued", "Job created", "voice");
  return job;
}

// ---------------------------------------------------------------------------------------------
// Avatar video

JobRecord JobService::create_video_job(const CreateVideoJobRequest& request) {
  settings()->ensure_dirs();
  std::optional<JobRecord> source_job;
  // Every lookup below runs before new_job_record, so a refused request creates no folder and no
  // row.
  if (given(request.source_job_id)) source_job = get_job(*request.source_job_id);
  std::optional<AssetRecord> source_audio_asset;
  if (given(request.source_audio_asset_id)) {
    source_audio_asset = store_->get_asset(*request.source_audio_asset_id);
    if (!source_audio_asset) throw SourceAudioAssetNotFoundError(*request.source_audio_asset_id);
    // An asset that exists but is not audio is refused as an invalid value, not as not found.
    if (source_audio_asset->asset_type != AssetType::audio)
      throw SourceAudioAssetInvalidError("Video source asset must be audio");
  }
  const auto avatar_item = store_->get_library_item(LibraryType::avatar, request.avatar_item_id);
  if (!avatar_item) throw AvatarLibraryItemNotFoundError(request.avatar_item_id);
  const auto avatar_asset = store_->get_asset(avatar_item->asset_id);
  if (!avatar_asset) throw AvatarAssetNotFoundError(avatar_item->asset_id);

  const std::optional<std::string> project = owning_project(request.project_id, source_job);

  // Passing project again files the job's folders under it; an unset project uses the global
  // directories.
  const JobRecord job = new_job_record(request_payload_in(request, project), "video", project);
  enter_queued_job(
      job,
      [&] {
        return JobDocument(video_job_document(job, source_job ? &*source_job : nullptr,
                                              source_audio_asset ? &*source_audio_asset : nullptr, *avatar_item,
                                              *avatar_asset));
      },
      "Video job queued", "Video job created", "video");
  return job;
}

// ---------------------------------------------------------------------------------------------
// Final video

Json JobService::resolve_final_video_pip_settings(const CreateFinalVideoJobRequest& request) const {
  // Members whose value is none are left out of the stored settings and of each track.
  const rec::WriteOptions without_none{.exclude_none = true};
  Json pip = rec::to_json(request.pip, without_none);
  Json tracks = Json::array();
  // A disabled PiP keeps its settings but stores an empty track list, and no track source is
  // checked.
  if (!request.pip.enabled) {
    pip["tracks"] = std::move(tracks);
    return pip;
  }
  const auto settings = this->settings();
  for (const FinalPipTrack& track : request.pip.tracks) {
    Json resolved = rec::to_json(track, without_none);
    if (track.enabled) {
      // The first source that is given wins, in this order: library asset, temporary asset, caller
      // path. Only the first two add source_path and source_type.
      if (given(track.source_asset_id)) {
        const auto asset = store_->get_asset(*track.source_asset_id);
        if (!asset) throw PipAssetNotFoundError(*track.source_asset_id);
        if (asset->asset_type != AssetType::video && asset->asset_type != AssetType::image)
          throw PipAssetInvalidError("PiP asset must be video or image");
        resolved["source_path"] = asset->path;
        resolved["source_type"] = std::string(rec::to_text(asset->asset_type));
      } else if (given(track.source_temp_asset_id)) {
        const auto found = find_temporary_asset(settings->jobs_dir, *track.source_temp_asset_id, {"video", "image"});
        if (!found) throw PipAssetNotFoundError(*track.source_temp_asset_id);
        resolved["source_path"] = found->first.string();
        resolved["source_type"] = found->second;
      } else if (!track.source_path || !is_plain_file_path(*track.source_path)) {
        // A path the caller names itself reaches FFmpeg only as a plain file.
        throw PipAssetNotFoundError(track.source_path.value_or(""));
      }
    }
    tracks.push_back(std::move(resolved));
  }
  pip["tracks"] = std::move(tracks);
  return pip;
}

SourceSubtitleTimeline JobService::resolve_source_subtitle_timeline(const JobRecord& source_job) const {
  constexpr const char* TIMELINE = "subtitle_timeline.json";
  const fs::path own = fs::path(source_job.artifact_dir) / TIMELINE;
  // The first timeline file found wins, searched in this order: the source job's own artifacts,
  // the job named by its request's source_job_id, the source_job_id in its avatar video document,
  // and that document's source_artifact_dir.
  if (path_exists(own)) return {source_job.job_id, own};

  const auto timeline_of_job = [&](const std::optional<std::string>& id) -> std::optional<SourceSubtitleTimeline> {
    // A missing id, an unknown job or an absent file all give nothing, so the search moves on.
    if (!id || id->empty()) return std::nullopt;
    const auto row = store_->get_job(*id);
    if (!row) return std::nullopt;
    const fs::path path = fs::path(row->artifact_dir) / TIMELINE;
    if (!path_exists(path)) return std::nullopt;
    return SourceSubtitleTimeline{row->job_id, path};
  };
  // A null source_job_id counts as absent; any other value is read through json_text.
  if (const Json* voice_job = payload::find(source_job.request, {"source_job_id"}))
    if (auto found = timeline_of_job(voice_job->is_null() ? std::nullopt : std::optional(json_text(*voice_job))))
      return *found;

  // An avatar video made from a voice job names it in its document.
  const fs::path document_path = fs::path(source_job.job_dir) / JOB_DOCUMENT_NAME;
  // A missing document, a parse error or a failed validation ends the search with an empty
  // timeline instead of failing creation.
  if (!path_exists(document_path)) return {};
  std::optional<AvatarVideoJobDocument> document;
  try {
    document = rec::parse_stored<AvatarVideoJobDocument>(read_json_file(document_path));
  } catch (const nlohmann::json::parse_error&) {
    return {};
  } catch (const rec::InternalValidationError&) {
    return {};
  }
  if (!document->inputs) return {};
  const AvatarVideoJobInputs& inputs = *document->inputs;
  if (auto found = timeline_of_job(inputs.source_job_id)) return *found;
  if (!inputs.source_artifact_dir || inputs.source_artifact_dir->empty()) return {};
  const fs::path path = fs::path(*inputs.source_artifact_dir) / TIMELINE;
  if (!path_exists(path)) return {};
  SourceSubtitleTimeline timeline;
  // The job id is set only when the document names one; otherwise the timeline carries its path
  // alone.
  if (inputs.source_job_id && !inputs.source_job_id->empty()) timeline.job_id = *inputs.source_job_id;
  timeline.path = path;
  return timeline;
}

JobRecord JobService::create_final_video_job(const CreateFinalVideoJobRequest& request) {
  const auto settings = this->settings();
  settings->ensure_dirs();
  std::optional<JobRecord> source_job;
  fs::path source_video_path;
  // A temporary asset takes priority over a source job. Only the source job branch supplies a
  // subtitle timeline and a project to inherit.
  if (given(request.source_temp_asset_id)) {
    const auto found = find_temporary_asset(settings->jobs_dir, *request.source_temp_asset_id, {"video"});
    if (!found) throw SourceVideoTemporaryAssetNotFoundError(*request.source_temp_asset_id);
    source_video_path = found->first;
  } else {
    source_job = get_source_video_job(request.source_video_job_id.value_or(""));
    const fs::path artifact_dir = fs::absolute(source_job->artifact_dir);
    // The name chosen by the request is joined as given, so the check below compares canonical
    // paths. This keeps a name such as "../other/x.mp4" out.
    source_video_path = artifact_dir / request.source_video_artifact_name.value_or(DEFAULT_SOURCE_VIDEO_ARTIFACT_NAME);
    // The artifact reaches FFmpeg: a regular file that stays inside the source job's folder.
    std::error_code ec;
    const bool inside =
        fs::is_regular_file(source_video_path, ec) &&
        lies_below(fs::weakly_canonical(artifact_dir, ec), fs::weakly_canonical(source_video_path, ec));
    if (!inside) throw SourceVideoArtifactNotFoundError(source_video_path.string());
  }
  std::optional<AssetRecord> background_music;
  if (given(request.background_music_asset_id)) {
    background_music = store_->get_asset(*request.background_music_asset_id);
    if (!background_music) throw SourceAudioAssetNotFoundError(*request.background_music_asset_id);
    if (background_music->asset_type != AssetType::audio)
      throw SourceAudioAssetInvalidError("Background music asset must be audio");
  }
  const Json pip_settings = resolve_final_video_pip_settings(request);

  const std::optional<std::string> project = owning_project(request.project_id, source_job);

  const JobRecord job = new_job_record(request_payload_in(request, project), "final", project);
  // With a temporary asset source there is no source job, so the timeline is always empty.
  const SourceSubtitleTimeline timeline =
      source_job ? resolve_source_subtitle_timeline(*source_job) : SourceSubtitleTimeline{};
  enter_queued_job(
      job,
      [&] {
        return JobDocument(final_video_job_document(job, request, source_job ? &*source_job : nullptr,
                                                    source_video_path, background_music ? &*background_music : nullptr,
                                                    &pip_settings, timeline));
      },
      "Final video job queued", "Final video job created", "final");
  return job;
}

// ---------------------------------------------------------------------------------------------
// Cover

JobRecord JobService::create_cover_job(const CreateCoverJobRequest& request) {
  const auto settings = this->settings();
  settings->ensure_dirs();
  std::optional<JobRecord> source_job;
  fs::path source_image_path;
  // The chosen frame stays put until the cover is composed from it.
  std::optional<KeyedMutex::Lock> frames_held;
  if (given(request.source_temp_asset_id)) {
    const auto found = find_temporary_asset(settings->jobs_dir, *request.source_temp_asset_id, {"image"});
    if (!found) throw SourceImageTemporaryAssetNotFoundError(*request.source_temp_asset_id);
    source_image_path = found->first;
  } else {
    source_job = get_source_video_job(request.source_video_job_id.value_or(""));
    const std::int64_t index = request.source_frame_index;
    // The lock is keyed by the source job id; other holders of that key wait until this function
    // returns.
    frames_held.emplace(frame_locks_.lock(source_job->job_id));
    const auto frames = extract_cover_frames(
        *source_job, request.source_video_artifact_name.value_or(DEFAULT_SOURCE_VIDEO_ARTIFACT_NAME),
        std::max<std::int64_t>(index + 1, 4), request.source_frame_refresh_nonce);
    // Negative indexes, and indexes past the frames extraction actually returned, are both refused
    // here.
    if (index < 0 || index >= static_cast<std::int64_t>(frames.size()))
      throw SourceVideoArtifactNotFoundError("Cover frame " + std::to_string(index) + " not found");
    source_image_path = frames[static_cast<std::size_t>(index)].frame_path;
  }

  const std::optional<std::string> project = owning_project(request.project_id, source_job);

  // A cover job is created already running and is rendered within this call, not queued.
  const JobRecord job = new_job_record(request_payload_in(request, project), "cover", project, JobStatus::running);
  RunningJobs::Claim claim = running_.try_claim(job.job_id);  // a new id: always granted
  // Unlike enter_queued_job, this writes no project entry; it is recorded only after the cover
  // succeeds.
  try {
    write_job_document(job, cover_job_document(job, request, source_job ? &*source_job : nullptr, source_image_path));
    write_service_status(job.job_dir, "running", 10, "Cover job rendering", job.created_at);
    append_service_log(job.job_dir, "Cover job created");
    store_->upsert_job(job);
  } catch (...) {
    discard_new_job(job);
    throw;
  }

  CoverImageResult result;
  try {
    // An injected composer wins; otherwise a default one is built from the current settings.
    auto composer = cover_image_composer_ ? cover_image_composer_ : make_default_cover_composer(settings);
    result = composer->build(job, source_image_path, request);
  } catch (...) {
    // The job's own documents say why it failed, not only its row.
    std::string error = "unknown error";
    // Rethrowing inside the handler recovers the message of a std::exception; anything else keeps
    // "unknown error".
    try {
      throw;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
    }
    // A failed status or log write can't hide the original error. The store marks the job failed,
    // then the original exception is rethrown.
    try {
      write_service_status(job.job_dir, "failed", 10, "Cover image rendering failed", DateTime::now_utc(), error);
      append_service_log(job.job_dir, "Cover job failed error=" + error);
    } catch (...) {
    }
    store_->update_job_status(job.job_id, JobStatus::failed, error);
    throw;
  }
  const DateTime completed_at = DateTime::now_utc();
  write_service_status(job.job_dir, "succeeded", 100, "Cover image rendered", completed_at);
  append_service_log(job.job_dir, "Cover artifact written path=" + result.cover_path.string());
  append_service_log(job.job_dir, "Cover manifest written path=" + result.manifest_path.string());
  store_->update_job_status(job.job_id, JobStatus::succeeded);
  // The project entry and the returned record come from the store's reloaded row, which carries
  // the succeeded status.
  record_project_job(get_job(job.job_id), "cover");
  return get_job(job.job_id);
}

}  // namespace tavirel_api
