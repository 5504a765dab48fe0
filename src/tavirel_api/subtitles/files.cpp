/*
 * Turns cue lists into SubRip and ASS text and into the JSON timeline document, and reads such a
 * timeline back into cues. Both renderers first pass each cue's text through
 * strip_subtitle_display_punctuation and skip cues left empty, then format times through
 * whole_units and clock_text; the timeline keeps the raw text instead. The loader reverses
 * cues_to_timeline_payload: it accepts only an object holding a "cues" array, and it fills in
 * indexes and times that are missing.
 */
#include "tavirel_api/subtitles/files.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitles/text_splitting.hpp"

namespace tavirel_api::subtitles {
namespace {

// Written at the top of every ASS rendering, ahead of the Dialogue lines; the Events format line
// fixes the ten comma-separated fields that each Dialogue line in render_ass must supply, in that
// order.
constexpr const char* kAssHeader[] = {
    "[Script Info]",
    "ScriptType: v4.00+",
    "PlayResX: 1280",
    "PlayResY: 720",
    "WrapStyle: 2",
    "ScaledBorderAndShadow: yes",
    "",
    "[V4+ Styles]",
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding",
    "Style: Default,Microsoft YaHei,28,&H00FFFFFF,&H000000FF,&H80000000,&H80000000,0,0,0,0,100,100,0,0,1,1.2,0.4,2,"
    "0,0,60,1",
    "",
    "[Events]",
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
};

// Whole units of 1/`per_second` seconds, rounded half up; negative times count as 0.
std::int64_t whole_units(double seconds, double per_second) {
  // NaN would pass through std::max and floor unchanged, so it is rejected first; infinity gets
  // past here and is caught by the range test below.
  if (std::isnan(seconds)) throw std::invalid_argument("Subtitle time is not a number");
  // Adding 0.5 before floor rounds half up: 61.5 s at 1000 per second gives 61500. Negative input
  // is clamped to 0 before scaling.
  const double units = std::floor(std::max(seconds, 0.0) * per_second + 0.5);
  // The negated test also catches infinity; 9e18 keeps the cast below the int64 maximum.
  if (!(units < 9.0e18)) throw std::invalid_argument("Subtitle time is out of range");
  return static_cast<std::int64_t>(units);
}

// Splits a unit count into hours, minutes, seconds and the sub-second remainder for `format`:
// 372550 ASS units (3725.5 s) give 1 hour, 2 minutes, 5 seconds and fraction 50, printed
// "1:02:05.50". Hours are not capped, so the SRT form grows past two digits after 99 hours.
std::string clock_text(std::int64_t units, int per_second, const char* format) {
  const std::int64_t fraction = units % per_second;
  const std::int64_t total_seconds = units / per_second;
  const std::int64_t total_minutes = total_seconds / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<long long>(total_minutes / 60),
                static_cast<long long>(total_minutes % 60), static_cast<long long>(total_seconds % 60),
                static_cast<long long>(fraction));
  return buf;
}

// An index that json_truthy rejects takes the item's position; any other value must convert to an
// integer within int range, or the whole load fails.
int timeline_index(const Json& value, int fallback) {
  if (!json_truthy(value)) return fallback;
  const std::optional<std::int64_t> index = json_to_int(value);
  if (!index || *index < INT32_MIN || *index > INT32_MAX)
    throw std::invalid_argument("Subtitle timeline cue index is not a whole number: " + json_text(value));
  return static_cast<int>(*index);
}

// A missing or falsy time reads as 0.0 rather than failing; only a present, truthy value that
// json_to_float cannot convert throws.
double timeline_seconds(const Json& cue, const char* key) {
  const auto it = cue.find(key);
  if (it == cue.end() || !json_truthy(*it)) return 0.0;
  const std::optional<double> seconds = json_to_float(*it);
  if (!seconds) throw std::invalid_argument("Subtitle timeline cue time is not a number: " + json_text(*it));
  return *seconds;
}

}  // namespace

std::string format_srt_timestamp(double seconds) {
  return clock_text(whole_units(seconds, 1000.0), 1000, "%02lld:%02lld:%02lld,%03lld");
}

std::string format_ass_timestamp(double seconds) {
  return clock_text(whole_units(seconds, 100.0), 100, "%lld:%02lld:%02lld.%02lld");
}

// Backslashes and braces are escaped so cue text can never open an ASS override block, and each
// line feed becomes the \N hard break; this is how multi-line display text keeps its lines.
std::string escape_ass_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      case '\n': out += "\\N"; break;
      default: out += c;
    }
  }
  return out;
}

// Blocks are separated by one blank line and the output ends with a single line feed, so an empty
// or fully skipped list renders as "\n". Skipped cues leave gaps in the printed numbers, because
// each index is written as stored.
std::string render_srt(const std::vector<SubtitleCue>& cues) {
  std::string out;
  for (const SubtitleCue& cue : cues) {
    const std::string display = strip_subtitle_display_punctuation(cue.text);
    if (display.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += std::to_string(cue.index) + "\n" + format_srt_timestamp(cue.start_seconds) + " --> " +
           format_srt_timestamp(cue.end_seconds) + "\n" + display;
  }
  return out + "\n";
}

std::string render_ass(const std::vector<SubtitleCue>& cues) {
  std::string out;
  // The header is written even for an empty cue list, which then yields a script with no events.
  for (const char* line : kAssHeader) out.append(line).push_back('\n');
  for (const SubtitleCue& cue : cues) {
    const std::string display = strip_subtitle_display_punctuation(cue.text);
    if (display.empty()) continue;
    out += "Dialogue: 0," + format_ass_timestamp(cue.start_seconds) + "," + format_ass_timestamp(cue.end_seconds) +
           ",Default,,0,0,60,," + escape_ass_text(display) + "\n";
  }
  return out;
}

// Keeps each cue's text with its punctuation and leaves out source_cue_index, so a loaded timeline
// gives back index, times and text but never a source index.
Json cues_to_timeline_payload(const std::vector<SubtitleCue>& cues) {
  Json payload = Json::array();
  for (const SubtitleCue& cue : cues)
    payload.push_back({{"index", cue.index},
                       {"start_seconds", cue.start_seconds},
                       {"end_seconds", cue.end_seconds},
                       {"text", cue.text}});
  return payload;
}

std::string render_timeline_json(const std::vector<SubtitleCue>& cues, const std::string& job_id,
                                 const std::string& stage, const std::string& source, double duration_seconds,
                                 Json extra) {
  // cue_count counts every cue given, including those the renderers skip for empty display text,
  // and updated_at comes from the clock, so two renderings of the same cues differ.
  Json document = {
      {"job_id", job_id},
      {"stage", stage},
      {"source", source},
      {"duration_seconds", duration_seconds},
      {"cue_count", cues.size()},
      {"cues", cues_to_timeline_payload(cues)},
      {"updated_at", utc_now_iso()},
  };
  // An `extra` that is not an object is ignored; its keys overwrite document keys of the same
  // name.
  if (extra.is_object())
    for (auto& [key, value] : extra.items()) document[key] = std::move(value);
  return dump_indented(document);
}

std::vector<SubtitleCue> load_subtitle_cues_from_timeline(const std::filesystem::path& timeline_path) {
  const std::string content = read_file(timeline_path);
  if (!text::is_valid_utf8(content))
    throw std::invalid_argument("Subtitle timeline is not valid UTF-8: " + timeline_path.string());
  // Written without a byte-order mark; a file that starts with one is not ours.
  if (content.starts_with("\xEF\xBB\xBF"))
    throw std::invalid_argument("Subtitle timeline is not valid JSON: " + timeline_path.string());
  const Json document = Json::parse(content);
  const Json* listed = nullptr;
  if (document.is_object()) {
    const auto it = document.find("cues");
    if (it != document.end()) listed = &*it;
  }
  if (!listed || !listed->is_array())
    throw SubtitleTimelineError("Subtitle timeline does not contain cues: " + timeline_path.string());

  std::vector<SubtitleCue> cues;
  // fallback_index advances for every list item, whether it is skipped or not, so a cue without an
  // index gets its position in the file's list: in [cue, 5, cue] the third item becomes cue 3.
  int fallback_index = 0;
  for (const Json& item : *listed) {
    ++fallback_index;
    if (!item.is_object()) continue;
    const auto text_value = item.find("text");
    const std::string text =
        text_value != item.end() && json_truthy(*text_value) ? text::trim(json_text(*text_value)) : std::string();
    // Items with no text, text that json_truthy rejects, or whitespace-only text are dropped
    // without failing the load.
    if (text.empty()) continue;
    const auto index = item.find("index");
    cues.push_back({index == item.end() ? fallback_index : timeline_index(*index, fallback_index),
                    timeline_seconds(item, "start_seconds"), timeline_seconds(item, "end_seconds"), text,
                    std::nullopt});
  }
  if (cues.empty()) throw SubtitleTimelineError("Subtitle timeline has no usable cues: " + timeline_path.string());
  return cues;
}

}  // namespace tavirel_api::subtitles
