#pragma once
// The vertical cover of a short video: a still scaled and cropped to 1080 x 1920, slightly
// darkened, with a white main title and an optional yellow subtitle, rendered by one FFmpeg run.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tavirel_api/core/run_command.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"

namespace tavirel_api {

struct Settings;

// Microsoft YaHei in its two packagings, then SimHei.
inline constexpr std::array<std::string_view, 3> COVER_FONT_CANDIDATES{
    "C:/Windows/Fonts/msyh.ttc", "C:/Windows/Fonts/msyh.ttf", "C:/Windows/Fonts/simhei.ttf"};

namespace final_video {

// A text for a single-quoted option value of the drawtext filter: "\" doubled, ":" as "\:",
// a quote closed, escaped and reopened, "%" as "\%", line feeds and carriage returns as spaces.
std::string escape_drawtext(std::string_view value);

// A title for drawtext's text option: escaped first for the filter's own text expansion (where
// "\" and "%" are special), then as an option value, so every character is drawn as typed.
std::string escape_drawtext_text(std::string_view value);

}  // namespace final_video

class CoverImageComposer : public CoverComposer {
 public:
  // An empty runner takes the default: the checked process runner, with fontconfig asked for a
  // Chinese-capable default font when none of the candidates exists.
  explicit CoverImageComposer(std::shared_ptr<const Settings> settings, RunCommand run_command = {});

  // Writes "cover.png" and "cover_manifest.json" into the job's artifact folder.
  CoverImageResult build(const JobRecord& job, const std::filesystem::path& source_image_path,
                         const CreateCoverJobRequest& request) override;

  // The filter chain for the two cleaned titles (four filters, five with a subtitle).
  std::string cover_filter(const std::string& main_title, const std::string& sub_title) const;
  // The first candidate font that exists, with "/" separators; empty when none does.
  std::string resolve_fontfile() const;
  std::filesystem::path resolve_ffmpeg() const;

 private:
  std::shared_ptr<const Settings> settings_;
  RunCommand run_command_;
};

}  // namespace tavirel_api
