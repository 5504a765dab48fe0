// Input staging: the engine sees only its data folder (as /code/data), so the audio and the
// avatar video are placed there through content-keyed caches, with the small 544x960 variant of
// the avatar for the speed profile.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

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

// One MiB per read() while hashing media.
constexpr std::size_t READ_CHUNK = 1 << 20;
constexpr std::string_view SPEED_VARIANT = "speed-544x960";
constexpr std::string_view SPEED_AVATAR_NAME = "avatar-speed-544x960.mp4";

// The source's extension in lower case, dot included, when its last dot is neither the first
// nor the last character of the name; else `fallback`.
std::string lower_extension(const fs::path& path, std::string_view fallback) {
  // Example: "Clip.MP4" gives ".mp4" and "a.tar.gz" gives ".gz". ".bashrc", "name." and "noext"
  // all give `fallback`.
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::string(fallback);
  return text::lower(name.substr(dot));
}

// The cache sits inside duix_data_dir, so each cached file has a /code/data/cache/duix/... URL.
// The URLs built below depend on this layout.
fs::path duix_cache_root(const Settings& settings) { return settings.duix_data_dir / "cache" / "duix"; }

Json source_record(const fs::path& source) {
  Json record = Json::object();
  record["path"] = source.string();
  // fs::file_size throws std::filesystem::filesystem_error when the source has gone.
  record["size_bytes"] = static_cast<std::int64_t>(fs::file_size(source));
  record["mtime_ns"] = duix::modification_time_ns(source);
  return record;
}

}  // namespace

// The key is the SHA-256 of the decimal size followed by every byte of the file, cut to 24 hex
// characters. Files with equal bytes share one key whatever their names or paths.
std::string media_content_key(const fs::path& path) {
  const std::uintmax_t size = fs::file_size(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  // Closes the descriptor on every exit, including both throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256 hasher;
  // The size text is hashed first, so the key depends on the length as well as the bytes.
  hasher.update(std::to_string(size));
  std::unique_ptr<char[]> buffer(new char[READ_CHUNK]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), READ_CHUNK);
    // An interrupted read is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    hasher.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  std::string key = hasher.hex_digest();
  // 24 hex characters, which is the first 12 bytes of the digest.
  key.resize(24);
  return key;
}

fs::path DuixRenderSteps::ensure_file(const fs::path& path, std::string_view label) const {
  if (!regular_file_exists(path))
    throw DuixAvatarUnavailableError(std::string(label) + " file does not exist: " + path.string());
  return path;
}

// Both paths are made canonical first, so symbolic links and ".." are resolved before the
// containment test. Example: with data dir /srv/data, "/srv/data/in/a.wav" gives
// "/code/data/in/a.wav", and a path outside the folder gives nullopt.
std::optional<std::string> DuixRenderSteps::duix_data_url_for_path(const fs::path& path) const {
  const fs::path file = fs::weakly_canonical(fs::absolute(path));
  const fs::path data_dir = fs::weakly_canonical(fs::absolute(settings_->duix_data_dir));
  if (!lies_below(data_dir, file)) return std::nullopt;
  return "/code/data/" + file.lexically_relative(data_dir).generic_string();
}

// The speed variant is chosen only when `render_profile` is an object whose "profile" is the
// string "speed". {"profile":"fast"}, a missing key or a non-object all give "original".
std::string DuixRenderSteps::avatar_cache_variant(const Json& render_profile) {
  const Json* profile = render_profile.is_object() && render_profile.contains("profile") ? &render_profile["profile"]
                                                                                          : nullptr;
  return profile && profile->is_string() && profile->get<std::string>() == "speed" ? std::string(SPEED_VARIANT)
                                                                                    : std::string("original");
}

std::pair<std::string, Json> DuixRenderSteps::stage_audio(const fs::path& source_audio, bool materialize) const {
  // Audio already inside the data folder is used where it lies: nothing is hashed or copied, and
  // it is reported as a hit with no cache key.
  if (auto mounted = duix_data_url_for_path(source_audio)) {
    Json record = Json::object();
    record["copied"] = false;
    record["hit"] = true;
    record["cache_key"] = nullptr;
    record["source_path"] = source_audio.string();
    record["url"] = *mounted;
    return {*mounted, record};
  }
  const std::string key = media_content_key(source_audio);
  const std::string name = "audio" + lower_extension(source_audio, ".wav");
  const fs::path cache_dir = duix_cache_root(*settings_) / "audio" / key;
  const fs::path cached = cache_dir / name;
  fs::path manifest_path = cache_dir / "manifest.json";
  // When `materialize` is false, this first check is all that happens. Nothing is copied or
  // written, and the record only tells where the file would be.
  bool hit = regular_file_exists(cached);
  if (materialize) {
    fs::create_directories(cache_dir);
    // The lock serialises everyone staging the same key. The second existence check under the lock
    // sees a copy another holder has just finished, so the file is copied at most once.
    duix::CacheKeyLock lock(cache_dir);
    hit = regular_file_exists(cached);
    if (!hit) duix::copy_file_into_place(source_audio, cached);
    // The manifest is rewritten on every materialising call, hit or not, so it records the latest
    // source path and hit flag.
    manifest_path = write_audio_cache_manifest(cache_dir, key, source_audio, cached, hit);
  }
  // Mirrors duix_cache_root under /code/data. This path is only valid while the cache root stays
  // inside duix_data_dir.
  const std::string url = "/code/data/cache/duix/audio/" + key + "/" + name;
  Json record = Json::object();
  record["copied"] = !hit;
  record["hit"] = hit;
  record["cache_key"] = key;
  record["source_path"] = source_audio.string();
  record["cached_path"] = cached.string();
  record["url"] = url;
  record["manifest_path"] = manifest_path.string();
  return {url, record};
}

// Copies every time, with no cache and no content key. The URL takes for granted that `stage_dir`
// is the data folder's input/<job_id> folder, which the code does not check.
std::pair<std::string, Json> DuixRenderSteps::stage_audio_per_job(const RunnerContext& context,
                                                                  const fs::path& source_audio,
                                                                  const fs::path& stage_dir) const {
  fs::create_directories(stage_dir);
  const std::string name = "audio" + lower_extension(source_audio, ".wav");
  const fs::path staged = stage_dir / name;
  duix::copy_file_into_place(source_audio, staged);
  const std::string url = "/code/data/input/" + context.job_id + "/" + name;
  Json record = Json::object();
  record["copied"] = true;
  record["hit"] = false;
  record["cache_key"] = nullptr;
  record["source_path"] = source_audio.string();
  record["staged_path"] = staged.string();
  record["url"] = url;
  return {url, record};
}

StagedDuixInputs DuixRenderSteps::stage_inputs(const RunnerContext& context, const fs::path& source_audio,
                                               const fs::path& source_video, const Json& render_profile,
                                               bool materialize) const {
  // Audio is staged first. A failure there throws before the avatar is hashed or copied.
  auto [audio_url, audio_staging] = stage_audio(source_audio, materialize);

  // The avatar is always hashed, even when it already lies inside the data folder. Each call reads
  // the whole video, even when the cache already holds it.
  const std::string key = media_content_key(source_video);
  const std::string variant = avatar_cache_variant(render_profile);
  const bool speed = variant == SPEED_VARIANT;
  // Both variants of one source share a cache folder and its single manifest.json: "avatar.<ext>"
  // for the original and "avatar-speed-544x960.mp4" for speed. The manifest describes whichever
  // variant was staged last.
  const std::string name = speed ? std::string(SPEED_AVATAR_NAME) : "avatar" + lower_extension(source_video, ".mp4");
  const fs::path cache_dir = duix_cache_root(*settings_) / "avatars" / key;
  const fs::path cached = cache_dir / name;
  fs::path manifest_path = cache_dir / "manifest.json";
  bool hit = regular_file_exists(cached);
  if (materialize) {
    fs::create_directories(cache_dir);
    duix::CacheKeyLock lock(cache_dir);
    // Same re-check under the lock as for the audio, so two stagers of one avatar do not both
    // transcode or copy it.
    hit = regular_file_exists(cached);
    if (!hit) {
      if (speed) transcode_speed_avatar(source_video, cached);
      else duix::copy_file_into_place(source_video, cached);
    }
    manifest_path = write_avatar_cache_manifest(cache_dir, key, source_video, cached, variant, hit, render_profile);
  }
  const std::string video_url = "/code/data/cache/duix/avatars/" + key + "/" + name;
  Json avatar_cache = Json::object();
  avatar_cache["key"] = key;
  avatar_cache["hit"] = hit;
  avatar_cache["variant"] = variant;
  // True for the speed variant even when the transcode fell back to an unscaled copy for lack of
  // FFmpeg.
  avatar_cache["optimized"] = variant != "original";
  avatar_cache["source_path"] = source_video.string();
  avatar_cache["cached_path"] = cached.string();
  avatar_cache["video_url"] = video_url;
  avatar_cache["manifest_path"] = manifest_path.string();
  return StagedDuixInputs{std::move(audio_url), video_url, std::move(avatar_cache), std::move(audio_staging)};
}

void DuixRenderSteps::transcode_speed_avatar(const fs::path& source_video, const fs::path& cached_video) const {
  // Without FFmpeg the speed-named file holds the unscaled video, and later renders reuse it.
  if (!settings_->ffmpeg_exe) return duix::copy_file_into_place(source_video, cached_video);
  // A name of its own per run, so two transcodes never share one working file.
  const fs::path temporary = temporary_sibling(cached_video);
  RemoveOnExit cleanup(temporary);
  // The filter fits the frame inside 544x960 keeping its aspect, pads it centred to exactly
  // 544x960 and sets 25 fps. Example: 1080x1920 scales to 540x960 and gets 2 px of padding on each
  // side. Audio is dropped, and faststart puts the index at the front of the file.
  const ProcessResult result = run_media_tool(
      {settings_->ffmpeg_exe->string(), "-y", "-hide_banner", "-loglevel", "error", "-i", source_video.string(), "-vf",
       "scale=544:960:force_original_aspect_ratio=decrease,pad=544:960:(ow-iw)/2:(oh-ih)/2,fps=25", "-an", "-c:v",
       "libx264", "-preset", "veryfast", "-crf", "24", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
       temporary.string()},
      settings_->project_root, true);
  if (result.exit_code != 0) {
    // The error shows stderr if any, else stdout, else "no output", and only its tail.
    const std::string& detail =
        !result.stderr_text.empty() ? result.stderr_text : !result.stdout_text.empty() ? result.stdout_text : "no output";
    throw DuixAvatarExecutionError("Duix speed avatar transcode failed: " + text::tail_text(detail));
  }
  // The cached name appears only after a successful transcode, so a reader never finds a
  // half-written avatar there. Within one file system the rename replaces the file in one step.
  fs::rename(temporary, cached_video);
}

fs::path DuixRenderSteps::write_avatar_cache_manifest(const fs::path& cache_dir, const std::string& cache_key,
                                                      const fs::path& source_video, const fs::path& cached_video,
                                                      const std::string& variant, bool cache_hit,
                                                      const Json& render_profile) const {
  Json manifest = Json::object();
  manifest["cache_key"] = cache_key;
  manifest["variant"] = variant;
  manifest["cache_hit"] = cache_hit;
  manifest["source"] = source_record(source_video);
  manifest["cached"] = duix::cached_file_record(cached_video);
  // The avatar manifest also keeps the full render profile the cache entry was made for. The audio
  // manifest has no variant or profile.
  manifest["render_profile"] = render_profile;
  const fs::path path = cache_dir / "manifest.json";
  duix::write_manifest(path, manifest);
  return path;
}

fs::path DuixRenderSteps::write_audio_cache_manifest(const fs::path& cache_dir, const std::string& cache_key,
                                                     const fs::path& source_audio, const fs::path& cached_audio,
                                                     bool cache_hit) const {
  Json manifest = Json::object();
  manifest["cache_key"] = cache_key;
  manifest["cache_hit"] = cache_hit;
  manifest["source"] = source_record(source_audio);
  manifest["cached"] = duix::cached_file_record(cached_audio);
  const fs::path path = cache_dir / "manifest.json";
  duix::write_manifest(path, manifest);
  return path;
}

}  // namespace tavirel_api
