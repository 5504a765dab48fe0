// The catalogue of finished final videos: one entry per succeeded job whose artifact folder holds
// the final video, described from the job's request, its project's script section and the
// video's manifest. Nothing is cached between calls.
#include <sys/stat.h>

#include <cmath>

#include "tavirel_api/browser/publish.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/parallel.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/message.hpp"
#include "tavirel_api/jobs/errors.hpp"
#include "tavirel_api/jobs/job_service.hpp"
#include "tavirel_api/projects/project_service.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// A single null value that member hands out by reference when nothing is found, so a returned
// reference never points at a temporary.
const Json NULL_JSON;

// Looks up a key without inserting; a non-object or a missing key yields the shared null, so
// lookups on a manifest or section of any shape never throw here.
const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) return NULL_JSON;
  const auto it = object.find(key);
  return it == object.end() ? NULL_JSON : *it;
}

// A list value's elements; an absent, null, empty or non-list value has none.
const Json& list_value(const Json& object, const char* key) {
  // Static for the same reason as NULL_JSON: the function returns a reference, which must stay
  // valid after it returns.
  static const Json EMPTY = Json::array();
  const Json& value = member(object, key);
  return value.is_array() ? value : EMPTY;
}

// Encodes a job id or artifact name for the video and thumbnail URLs built in resource_from_job.
std::string encode_path_segment(const std::string& value) { return http::percent_encode(value, "/", false); }

// Keeps list order and duplicates; each kept string is trimmed and blanks are dropped, so [" #cat
// ", "", true] gives just "#cat". A number contributes its JSON text.
std::vector<std::string> hashtags_of(const Json& section) {
  std::vector<std::string> out;
  for (const auto& element : list_value(section, "rewrite_hashtags")) {
    std::string text;
    if (element.is_string())
      text = element.get<std::string>();
    else if (element.is_number())
      text = json_text(element);
    else
      continue;  // neither text nor number: no hashtag
    text = text::trim(text);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

// Splits at the first "::", so "a :: b::c" gives ("a", "b::c") after trimming; a missing separator
// or a blank side is reported as an unknown source video.
std::pair<std::string, std::string> parse_source_video_id(const std::string& value) {
  const auto sep = value.find("::");
  if (sep == std::string::npos) throw PublishSourceVideoNotFoundError(value);
  std::string job_id = text::trim(std::string_view(value).substr(0, sep));
  std::string artifact = text::trim(std::string_view(value).substr(sep + 2));
  if (job_id.empty() || artifact.empty()) throw PublishSourceVideoNotFoundError(value);
  return {std::move(job_id), std::move(artifact)};
}

// Every problem (unreadable file, bad UTF-8, bad JSON, or a top level that is not an object) comes
// back as an empty object, so callers only need to check members.
Json read_json_object(const fs::path& path) {
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (const std::exception&) {
    return Json::object();
  }
  // One stray file must not fail the whole catalogue: bytes that are not UTF-8 count as bad JSON.
  if (!text::is_valid_utf8(bytes)) return Json::object();
  auto parsed = try_parse_json(bytes);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// Null pointers and non-strings are skipped; the first string that is not blank after trimming
// wins, e.g. {" ", " Hi "} gives "Hi", and nothing found gives "".
std::string first_text(std::initializer_list<const Json*> values) {
  for (const Json* value : values) {
    if (!value || !value->is_string()) continue;
    std::string trimmed = text::trim(value->get_ref<const std::string&>());
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

// Length is measured with text::length and the cut made with text::slice; a longer text keeps
// max_length of them and gains "...", so the result can exceed max_length by three. A non-string
// gives "".
std::string truncate_text(const Json& value, std::size_t max_length) {
  if (!value.is_string()) return {};
  std::string trimmed = text::trim(value.get_ref<const std::string&>());
  if (text::length(trimmed) <= max_length) return trimmed;
  return text::slice(trimmed, 0, static_cast<std::int64_t>(max_length)) + "...";
}

// Numbers, booleans and strings go to json_to_float; a failed conversion, NaN or an infinity
// yields no value, so the duration is left out rather than non-finite.
std::optional<double> optional_float(const Json& value) {
  if (!value.is_number() && !value.is_boolean() && !value.is_string()) return std::nullopt;
  const auto number = json_to_float(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// ---------------------------------------------------------------------------------------------

PublishService::PublishService(std::shared_ptr<const Store> store, std::shared_ptr<JobService> jobs,
                               std::shared_ptr<const BrowserTaskService> browser_tasks)
    : store_(std::move(store)) {
  jobs_.set(std::move(jobs));
  browser_tasks_.set(std::move(browser_tasks));
}

// Every catalogue entry point goes through here, so an unset job service fails each of them with
// this runtime_error.
std::shared_ptr<JobService> PublishService::job_service() const {
  auto jobs = jobs_.get();
  if (!jobs) throw std::runtime_error("job service is not configured");
  return jobs;
}

PublishVideoResourcePage PublishService::list_videos(const PublishVideoQuery& query) const {
  const auto jobs = job_service();
  // An empty or blank query leaves needle empty, which turns the text filter below off.
  const std::string needle = text::lower(text::trim(query.query.value_or("")));
  std::vector<JobRecord> all = jobs->list_jobs();

  // Entries are independent of one another: build them in parallel, keeping the jobs' order.
  std::vector<std::optional<PublishVideoResourceRecord>> entries(all.size());
  for_each_chunk(all.size(), [&](std::size_t begin, std::size_t end) {
    // One cache per chunk, so chunks share nothing and each project's script is read at most once
    // per chunk.
    ScriptCache cache;
    for (std::size_t i = begin; i < end; ++i) {
      entries[i] = resource_from_job(all[i], FINAL_VIDEO_ARTIFACT_NAME, *jobs, &cache);
      if (entries[i] && !needle.empty()) {
        const auto& e = *entries[i];
        // A case-insensitive substring match against title, description or script text keeps the
        // entry; otherwise it is dropped.
        const bool hit = text::lower(e.title).find(needle) != std::string::npos ||
                         text::lower(e.description).find(needle) != std::string::npos ||
                         text::lower(e.script_text).find(needle) != std::string::npos;
        if (!hit) entries[i].reset();
      }
    }
  }, 64);

  PublishVideoResourcePage page;
  page.limit = query.limit;
  page.offset = query.offset;
  // position counts only entries that passed the filters, so offset and limit apply to matches,
  // not to jobs.
  std::int64_t position = 0;
  for (auto& entry : entries) {
    if (!entry) continue;
    // With offset 2 and limit 3, the matches at positions 2, 3 and 4 are kept.
    if (position >= query.offset && position - query.offset < query.limit) page.items.push_back(std::move(*entry));
    ++position;
  }
  // offset + limit < count, written so that no offset a client sends can overflow.
  if (query.limit < position && query.offset < position - query.limit) page.next_offset = query.offset + query.limit;
  page.has_more = page.next_offset.has_value();
  return page;
}

PublishVideoResourceRecord PublishService::get_video(const std::string& source_video_id) const {
  // The id is parsed first, so a malformed id fails before the job service is even consulted.
  const auto [job_id, artifact_name] = parse_source_video_id(source_video_id);
  const auto jobs = job_service();
  JobRecord job;
  try {
    job = jobs->get_job(job_id);
  } catch (const JobNotFoundError&) {
    std::throw_with_nested(PublishSourceVideoNotFoundError(source_video_id));
  }
  // No cache: a single lookup reads its project's script directly.
  auto entry = resource_from_job(job, artifact_name, *jobs, nullptr);
  // A job that is not succeeded, a different artifact name, or a final video no longer on disk all
  // read as not found.
  if (!entry) throw PublishSourceVideoNotFoundError(source_video_id);
  return std::move(*entry);
}

std::optional<PublishVideoResourceRecord> PublishService::resource_from_job(const JobRecord& job,
                                                                            const std::string& artifact_name,
                                                                            const JobService& jobs,
                                                                            ScriptCache* cache) const {
  if (job.status != JobStatus::succeeded) return std::nullopt;
  // Only the final video is ever listed or resolved, whatever artifact name the id carries.
  if (artifact_name != FINAL_VIDEO_ARTIFACT_NAME) return std::nullopt;
  const fs::path artifact_dir(job.artifact_dir);
  const fs::path artifact_path = artifact_dir / artifact_name;
  // One stat gives both existence and size, so a video removed meanwhile is simply not listed.
  struct stat info {};
  if (::stat(artifact_path.c_str(), &info) != 0) return std::nullopt;

  Json section;
  // Jobs without a project skip the cache; project_script_payload returns an empty object for them
  // at once.
  if (cache && job.project_id) {
    auto it = cache->find(*job.project_id);
    if (it == cache->end()) it = cache->emplace(*job.project_id, project_script_payload(job.project_id, jobs)).first;
    section = it->second;
  } else {
    section = project_script_payload(job.project_id, jobs);
  }

  PublishVideoResourceRecord entry;
  // The id is "<job>::<artifact>", the form parse_source_video_id reads back.
  entry.id = job.job_id + "::" + artifact_name;
  entry.job_id = job.job_id;
  entry.project_id = job.project_id;
  entry.artifact_name = artifact_name;

  // Title: the rewrite's work title, then its candidates, then the script cut short, then the id.
  entry.title = first_text({&member(section, "rewrite_work_title")});
  if (entry.title.empty())
    for (const auto& candidate : list_value(section, "rewrite_title_candidates")) {
      entry.title = first_text({&candidate});
      if (!entry.title.empty()) break;
    }
  if (entry.title.empty()) {
    // Example: with no rewrite title or candidates, a long request script becomes its cut-short
    // form followed by "...".
    const Json truncated = truncate_text(member(job.request, "script_text"));
    entry.title = first_text({&truncated});
  }
  if (entry.title.empty()) entry.title = job.job_id;

  // The rewritten text is preferred over the request's script; blank strings fall through to the
  // next.
  entry.script_text = first_text({&member(section, "rewritten_text"), &member(job.request, "script_text")});
  entry.description = entry.script_text;
  entry.hashtags = hashtags_of(section);

  // A missing or bad manifest reads as an empty object, which leaves the duration unset.
  const Json manifest = read_json_object(artifact_dir / "final_manifest.json");
  const Json& media = member(manifest, "media");
  if (media.is_object()) entry.duration_seconds = optional_float(member(media, "duration_seconds"));
  // The size comes from the same stat that proved the file exists.
  entry.size_bytes = static_cast<std::int64_t>(info.st_size);

  entry.video_url =
      "/api/jobs/" + encode_path_segment(job.job_id) + "/artifacts/" + encode_path_segment(artifact_name) + "/content";
  entry.thumbnail_url = "/api/video-preview-frames/" + encode_path_segment(job.job_id) +
                        "/content?artifact_name=" + encode_path_segment(artifact_name);
  entry.created_at = job.created_at;
  entry.updated_at = job.updated_at;
  return entry;
}

Json PublishService::project_script_payload(const std::optional<std::string>& project_id,
                                            const JobService& jobs) const {
  // Without a project id there is no script section, and every section-derived field falls back.
  if (!project_id || project_id->empty()) return Json::object();
  fs::path project_dir;
  try {
    const auto projects = jobs.project_service();
    if (!projects) throw std::runtime_error("no project service");
    project_dir = projects->get_project(*project_id).project_dir;
  } catch (const std::exception&) {
    // A project the project service can't resolve is looked for under its identifier.
    const auto settings = jobs.settings();
    if (!settings) return Json::object();
    project_dir = settings->projects_dir / *project_id;
  }
  // workspace.json's "script" object wins; configs/script.json's "data" object is tried only when
  // that is absent or not an object.
  const Json workspace = read_json_object(project_dir / "workspace.json");
  if (const Json& script = member(workspace, "script"); script.is_object()) return script;
  const Json stored = read_json_object(project_dir / "configs" / "script.json");
  if (const Json& data = member(stored, "data"); data.is_object()) return data;
  return Json::object();
}

// Uses the job id and artifact name parsed from the record's id and checks that the file exists;
// the job's status is not checked here.
fs::path PublishService::artifact_path_from_source_video(const PublishVideoResourceRecord& source_video) const {
  const auto [job_id, artifact_name] = parse_source_video_id(source_video.id);
  JobRecord job;
  try {
    job = job_service()->get_job(job_id);
  } catch (const JobNotFoundError&) {
    std::throw_with_nested(PublishSourceVideoNotFoundError(source_video.id));
  }
  fs::path path = fs::path(job.artifact_dir) / artifact_name;
  if (!path_exists(path)) throw PublishSourceVideoNotFoundError(source_video.id);
  return path;
}

fs::path PublishService::cover_path_from_source_video(const PublishVideoResourceRecord& source_video) const {
  // Only the job id is taken from the id; the frame generated below uses the record's
  // artifact_name field.
  const std::string job_id = parse_source_video_id(source_video.id).first;
  const auto jobs = job_service();
  JobRecord job;
  try {
    job = jobs->get_job(job_id);
  } catch (const JobNotFoundError&) {
    std::throw_with_nested(PublishSourceVideoNotFoundError(source_video.id));
  }
  // Order of sources: a cover.png of a succeeded job of the same project, then the job's
  // preview_frame.jpg, then a newly generated preview frame.
  if (auto cover = latest_project_cover_path(job.project_id, *jobs)) return *cover;
  const fs::path still = fs::path(job.artifact_dir) / "preview_frame.jpg";
  if (path_exists(still)) return still;
  fs::path frame;
  try {
    frame = jobs->create_video_preview_frame(job_id, source_video.artifact_name).frame_path;
  } catch (const std::exception&) {
    // Any failure while generating the frame is reported as an unknown source video, with the
    // cause nested.
    std::throw_with_nested(PublishSourceVideoNotFoundError(source_video.id));
  }
  if (path_exists(frame)) return frame;
  throw PublishSourceVideoNotFoundError(source_video.id);
}

std::optional<fs::path> PublishService::latest_project_cover_path(const std::optional<std::string>& project_id,
                                                                  const JobService& jobs) const {
  if (!project_id || project_id->empty()) return std::nullopt;
  for (const auto& job : jobs.list_jobs()) {
    // Comparing the optionals skips jobs with no project as well as other projects.
    if (job.project_id != project_id || job.status != JobStatus::succeeded) continue;
    fs::path cover = fs::path(job.artifact_dir) / "cover.png";
    // The first match in list_jobs order is returned.
    if (path_exists(cover)) return cover;
  }
  return std::nullopt;
}

}  // namespace tavirel_api
