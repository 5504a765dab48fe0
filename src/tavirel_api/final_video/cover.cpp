/*
 * Builds a job's vertical cover: the request's titles are cleaned, cover_filter turns them into a
 * filter chain that scales, crops, darkens and draws them, and build runs FFmpeg once on the
 * source still through write_into_place before writing a JSON manifest beside the cover. The
 * escape helpers make titles safe as drawtext option values, and cover_filter also looks up a
 * candidate font through resolve_fontfile. The constructor supplies a default runner whose child
 * environment may carry FC_LANG.
 */
#include "tavirel_api/final_video/cover.hpp"

#include <stdexcept>
#include <utility>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/models/artifacts.hpp"
#include "tavirel_api/models/final_video.hpp"
#include "tavirel_api/models/jobs.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace final_video {
namespace {

// Absent or blank titles become "", others lose surrounding white space (U+3000 included).
std::string clean_title(const std::optional<std::string>& value) { return value ? text::trim(*value) : std::string(); }

// Joins one drawtext filter: the given text option, colour and size, a black border of the given
// width, centred horizontally at vertical expression y; the font option is appended only when
// non-empty. Example: size 82 and border 5 give ":fontsize=82:borderw=5:bordercolor=black".
std::string drawtext(std::string_view text_option, std::string_view color, int size, int border,
                     std::string_view y, const std::string& font_option) {
  std::string out = "drawtext=";
  out += text_option;
  out += ":fontcolor=" + std::string(color) + ":fontsize=" + std::to_string(size) +
         ":borderw=" + std::to_string(border) + ":bordercolor=black:x=(w-text_w)/2:y=" + std::string(y);
  if (!font_option.empty()) out += ":" + font_option;
  return out;
}

}  // namespace

std::string escape_drawtext(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  // Bytes are handled one at a time; UTF-8 lead and continuation bytes never equal these ASCII
  // cases, so Chinese titles pass through unchanged.
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ':': out += "\\:"; break;
      // Ends the quoted span, adds an escaped quote, reopens the span.
      case '\'': out += "'\\\\\\''"; break;
      case '%': out += "\\%"; break;
      case '\n':
      case '\r': out += ' '; break;
      // Would cut the argument short; nobody types it.
      case '\0': break;
      default: out += c;
    }
  }
  return out;
}

// Example: "50%" becomes 50\% after the first pass and 50\\\% after escape_drawtext.
std::string escape_drawtext_text(std::string_view value) {
  // drawtext expands "%{...}" and reads "\x" as x in its text, after the option parser has
  // taken its own level of escapes; without this a "%" drops the whole title and "\" vanishes.
  std::string expanded;
  expanded.reserve(value.size() + 4);
  for (const char c : value) {
    if (c == '\\' || c == '%') expanded += '\\';
    expanded += c;
  }
  return escape_drawtext(expanded);
}

}  // namespace final_video

CoverImageComposer::CoverImageComposer(std::shared_ptr<const Settings> settings, RunCommand run_command)
    : settings_(std::move(settings)), run_command_(std::move(run_command)) {
  // Settings are required because resolve_ffmpeg dereferences them.
  if (!settings_) throw std::invalid_argument("CoverImageComposer needs settings");
  if (!run_command_) {
    std::optional<EnvMap> child_env;
    // Without a candidate font drawtext takes fontconfig's default, which has no Chinese glyphs
    // on most systems; asking for a Chinese language match draws the titles as text.
    EnvMap env = process_environment();
    // A caller's own FC_LANG is left alone; in that case child_env stays unset and no environment
    // is handed to checked_run_command.
    if (!env.contains("FC_LANG")) {
      env["FC_LANG"] = "zh-cn";
      child_env = std::move(env);
    }
    run_command_ = checked_run_command(FFMPEG_STILL_TIMEOUT, std::move(child_env));
  }
}

fs::path CoverImageComposer::resolve_ffmpeg() const { return final_video::resolve_ffmpeg(*settings_); }

std::string CoverImageComposer::resolve_fontfile() const {
  // Candidates are tried in array order; a filesystem error while checking counts as absent.
  // Backslashes become "/" so the path needs no doubled separators in the filter.
  for (const std::string_view candidate : COVER_FONT_CANDIDATES) {
    std::error_code ec;
    if (fs::exists(fs::path(candidate), ec)) return text::replace_all(candidate, "\\", "/");
  }
  return {};
}

std::string CoverImageComposer::cover_filter(const std::string& main_title, const std::string& sub_title) const {
  const std::string fontfile = resolve_fontfile();
  // The quotes and escaping keep the drive colon in "C:/..." from ending the option, since
  // escape_drawtext turns it into "\:".
  const std::string font_option =
      fontfile.empty() ? std::string() : "fontfile='" + final_video::escape_drawtext(fontfile) + "'";
  // force_original_aspect_ratio=increase keeps the aspect ratio while covering the whole frame,
  // and crop trims the excess: a 1920 x 1080 still scales to roughly 3413 x 1920, then crops to
  // 1080 x 1920. drawbox fills the frame with black at 0.18 opacity.
  std::string chain =
      "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,"
      "drawbox=x=0:y=0:w=iw:h=ih:color=black@0.18:t=fill,";
  // The main title is drawn even when empty, 72 px above the vertical centre; the subtitle sits 42
  // px below it.
  chain += final_video::drawtext("text='" + final_video::escape_drawtext_text(main_title) + "'", "white", 82, 5,
                                 "(h-text_h)/2-72", font_option);
  if (!sub_title.empty()) {
    chain += ',';
    chain += final_video::drawtext("text='" + final_video::escape_drawtext_text(sub_title) + "'", "yellow", 46, 3,
                                   "(h-text_h)/2+42", font_option);
  }
  return chain;
}

CoverImageResult CoverImageComposer::build(const JobRecord& job, const fs::path& source_image_path,
                                           const CreateCoverJobRequest& request) {
  const fs::path ffmpeg = resolve_ffmpeg();
  std::error_code ec;
  // An error while checking counts as missing.
  if (!fs::exists(source_image_path, ec))
    throw FinalVideoCompositionError("Cover source image does not exist: " + source_image_path.string());
  const fs::path artifact_dir = fs::absolute(job.artifact_dir);
  fs::create_directories(artifact_dir);
  const fs::path cover_path = artifact_dir / "cover.png";
  const fs::path manifest_path = artifact_dir / "cover_manifest.json";
  // Wrapped in an optional so both titles go through the same cleaner.
  const std::string main_title = final_video::clean_title(std::optional<std::string>(request.main_title));
  const std::string sub_title = final_video::clean_title(request.sub_title);

  // Rendered under its own name and renamed, so nobody reads a half-written cover.
  final_video::write_into_place(
      run_command_, artifact_dir, cover_path,
      [&](const std::string& output_arg) {
        // "-frames:v 1" writes a single image. The source is passed as an absolute path while the
        // output argument is relative to the artifact folder, so the input does not depend on
        // where FFmpeg runs.
        return std::vector<std::string>{ffmpeg.string(), "-y", "-v", "error", "-i",
                                        fs::absolute(source_image_path).string(), "-vf",
                                        cover_filter(main_title, sub_title), "-frames:v", "1", output_arg};
      },
      "FFmpeg cover composition failed", "FFmpeg completed but cover image was not created: ");

  Json manifest = Json::object();
  manifest["job_id"] = job.job_id;
  manifest["stage"] = "cover";
  manifest["mode"] = "cover_compose";
  manifest["source_image_path"] = source_image_path.string();
  manifest["main_title"] = main_title;
  manifest["sub_title"] = sub_title;
  // Starts with size 0 because the manifest file does not exist yet.
  const Json manifest_entry = artifact_entry(manifest_path, "metadata", 0, ArtifactEntryOrder::name_type_path);
  manifest["artifacts"] = Json::array({final_video::artifact_entry(cover_path, "image"), manifest_entry});
  manifest["updated_at"] = utc_now_iso();
  // The manifest lists itself with the size of its first version.
  write_file_atomic(manifest_path, dump_indented(manifest));
  manifest["artifacts"][1]["size_bytes"] = static_cast<std::int64_t>(fs::file_size(manifest_path));
  write_file_atomic(manifest_path, dump_indented(manifest));

  // The cover size is measured after the rename, so it is the size of the final file.
  return {cover_path, manifest_path, static_cast<std::int64_t>(fs::file_size(cover_path))};
}

}  // namespace tavirel_api
