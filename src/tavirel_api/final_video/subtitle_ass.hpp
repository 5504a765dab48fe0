#pragma once
// The final video's ASS document: a fixed header with the "Default" (outline) and
// "SubtitleBox" (opaque box) styles, the title and top-subtitle lines, and one event per cue
// whose override block places, sizes and colours it, with its effect tags.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/final_video/subtitle_style.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api {

// The document for a job payload, the video's size and duration and the cues to show (none or
// an empty list: the script's cues over the duration). Lines end with LF, the last one too.
// Settings that don't convert throw std::invalid_argument; a payload without "inputs" throws
// nlohmann's out_of_range.
std::string render_final_subtitle_ass(const Json& job_payload, int width, int height, double duration_seconds,
                                      const std::optional<std::vector<SubtitleCue>>& cues = std::nullopt);

}  // namespace tavirel_api

namespace tavirel_api::final_video {

// The event line of the title ("title") or the top subtitle (any other name); none when the
// layer is not an object or has no text.
std::optional<std::string> render_timed_text_layer(std::string_view name, const Json& layer, int width, int height,
                                                   double duration_seconds);

// "{\an..\fn..\fs..\c..\3c..\bord..\alpha&H..&[\3a&H..&]\pos(x,y)}".
std::string ass_override(const SubtitleStyle& style, std::int64_t x, std::int64_t y, int alignment);

// The value without backslashes and braces.
std::string escape_ass_tag_value(std::string_view value);

}  // namespace tavirel_api::final_video
