// The render-result cache: every delivered render is kept under a key of what the engine was
// given, and a later render with the same key copies it instead of asking the engine.
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/avatar/duix_cache_files.hpp"
#include "tavirel_api/avatar/duix_render_steps.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// Returns a copy of the member, or null when the holder is not an object or lacks the key. Because
// of this an empty staging or profile record still hashes to a stable key instead of throwing.
Json member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

// The key covers only what the engine is given and how it renders: the audio cache key and URL,
// the avatar key, variant and video URL, and the profile's chaofen, pn and profile. The profile's
// reason and memory figures are left out, so the same profile reached for a different reason
// shares an entry.
std::string DuixRenderSteps::render_result_cache_key(const StagedDuixInputs& staged, const Json& render_profile) const {
  // Members in sorted order at every level: the canonical text hashed is the sorted-key JSON.
  Json audio = Json::object();
  audio["cache_key"] = member_or_null(staged.audio_staging, "cache_key");
  audio["url"] = staged.audio_url;
  Json avatar = Json::object();
  avatar["key"] = member_or_null(staged.avatar_cache, "key");
  avatar["variant"] = member_or_null(staged.avatar_cache, "variant");
  avatar["video_url"] = staged.video_url;
  Json render = Json::object();
  render["chaofen"] = member_or_null(render_profile, "chaofen");
  render["pn"] = member_or_null(render_profile, "pn");
  render["profile"] = member_or_null(render_profile, "profile");
  Json canonical = Json::object();
  canonical["audio"] = std::move(audio);
  canonical["avatar"] = std::move(avatar);
  canonical["render"] = std::move(render);
  // The 24 hex digits are also the entry's directory name, which is what the key fields of the hit
  // and store records read back.
  return sha256_hex(dump_one_line(canonical)).substr(0, 24);
}

fs::path DuixRenderSteps::render_result_cache_dir(const StagedDuixInputs& staged, const Json& render_profile) const {
  return settings_->duix_data_dir / "cache" / "duix" / "renders" / render_result_cache_key(staged, render_profile);
}

std::optional<Json> DuixRenderSteps::load_cached_render_result(const RunnerContext& context,
                                                              const StagedDuixInputs& staged, const Json& render_profile,
                                                              const fs::path& source_audio,
                                                              const fs::path& output_path) const {
  const fs::path cache_dir = render_result_cache_dir(staged, render_profile);
  const fs::path cached_video = cache_dir / GENERATED_VIDEO;
  const fs::path manifest_path = cache_dir / "manifest.json";
  // This first check is made without the lock, so a miss never waits on a store of the same key.
  if (!regular_file_exists(cached_video) || !regular_file_exists(manifest_path)) return std::nullopt;
  // The lock is held until return, which covers the second check, the validation, the deletion of
  // a bad entry and the copy to the output.
  duix::CacheKeyLock lock(cache_dir);
  // A store may have replaced or a look-up dropped the entry meanwhile.
  if (!regular_file_exists(cached_video) || !regular_file_exists(manifest_path)) return std::nullopt;
  Json validation;
  try {
    // The cached video is checked against this job's own source audio. A failing entry is removed,
    // errors ignored, so the render goes to the engine and its result is stored anew. Exceptions
    // other than DuixAvatarExecutionError propagate and leave the entry in place.
    validation = validate_rendered_video(cached_video, source_audio);
  } catch (const DuixAvatarExecutionError&) {
    std::error_code ignored;
    fs::remove(cached_video, ignored);
    fs::remove(manifest_path, ignored);
    return std::nullopt;
  }
  if (output_path.has_parent_path()) fs::create_directories(output_path.parent_path());
  duix::copy_file_into_place(cached_video, output_path);
  // This read comes after the copy, so a manifest that is not UTF-8 throws from here even though
  // output_path has already been written.
  const std::optional<std::string> source_job_id = read_render_cache_source_job_id(manifest_path);
  Json hit = Json::object();
  hit["hit"] = true;
  hit["key"] = cache_dir.filename().string();
  hit["cached_path"] = cached_video.string();
  hit["manifest_path"] = manifest_path.string();
  hit["source_job_id"] = source_job_id ? Json(*source_job_id) : Json(nullptr);
  hit["copied_to"] = output_path.string();
  hit["job_id"] = context.job_id;
  hit["media_validation"] = std::move(validation);
  return hit;
}

// The output is copied in before the manifest is written, and both happen under the key's lock, so
// a look-up waiting on the lock sees both files of the new entry. A store for an existing key
// replaces that entry.
Json DuixRenderSteps::store_render_result_cache(const RunnerContext& context, const fs::path& output_path,
                                                const StagedDuixInputs& staged, const Json& render_profile,
                                                const Json& payload, const Json& report) const {
  const fs::path cache_dir = render_result_cache_dir(staged, render_profile);
  const fs::path cached_video = cache_dir / GENERATED_VIDEO;
  const fs::path manifest_path = cache_dir / "manifest.json";
  fs::create_directories(cache_dir);
  duix::CacheKeyLock lock(cache_dir);
  duix::copy_file_into_place(output_path, cached_video);
  Json manifest = Json::object();
  manifest["cache_key"] = cache_dir.filename().string();
  manifest["source_job_id"] = context.job_id;
  manifest["source_output_path"] = output_path.string();
  manifest["request"] = payload;
  manifest["render_profile"] = render_profile;
  manifest["audio_staging"] = staged.audio_staging;
  manifest["avatar_cache"] = staged.avatar_cache;
  manifest["duix_result"] = report;
  manifest["cached"] = duix::cached_file_record(cached_video);
  duix::write_manifest(manifest_path, manifest);
  Json stored = Json::object();
  // A false hit marks this as a store record, unlike the record returned by
  // load_cached_render_result.
  stored["hit"] = false;
  stored["key"] = cache_dir.filename().string();
  stored["cached_path"] = cached_video.string();
  stored["manifest_path"] = manifest_path.string();
  stored["source_job_id"] = context.job_id;
  return stored;
}

// Only a read failure reported as std::runtime_error turns into none. Text that is not UTF-8
// throws. JSON that does not parse within the depth limit, that is not an object, or whose
// source_job_id is missing or not truthy gives none; any other value is returned as text by
// json_text.
std::optional<std::string> DuixRenderSteps::read_render_cache_source_job_id(const fs::path& manifest_path) {
  std::string bytes;
  try {
    bytes = read_file(manifest_path);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(bytes)) throw std::runtime_error("render cache manifest is not UTF-8: " + manifest_path.string());
  const std::optional<Json> parsed = try_parse_json(bytes, MAX_STORED_JSON_DEPTH);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("source_job_id");
  if (it == parsed->end() || !json_truthy(*it)) return std::nullopt;
  return json_text(*it);
}

}  // namespace tavirel_api
