/*
 * Picks and shapes the cues a final video's subtitles show. resolve_final_subtitle_cues uses the
 * source job's subtitle timeline when inputs name a file that exists, loading its cues along with
 * the alignment words and silence intervals from the two loaders below; otherwise it spreads the
 * script text over the video duration. Either way the cues then pass through one-line punctuation
 * segmentation and then one-line overflow splitting at the given width, and the returned label
 * records which of these applied. Each loader reads and parses the timeline file again on its own.
 * The two display helpers are separate passes over a finished cue list.
 */
#include "tavirel_api/final_video/final_cues.hpp"

#include <exception>
#include <stdexcept>
#include <system_error>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/final_video/loose_values.hpp"
#include "tavirel_api/final_video/one_line_overflow.hpp"
#include "tavirel_api/final_video/one_line_punctuation.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"
#include "tavirel_api/subtitles/builder.hpp"
#include "tavirel_api/subtitles/files.hpp"
#include "tavirel_api/subtitles/text_splitting.hpp"

namespace tavirel_api::final_video {
namespace fs = std::filesystem;
namespace {

// The timeline as one JSON value: UTF-8 without a byte-order mark (the subtitle stage writes none).
Json read_timeline(const fs::path& path) {
  const std::string content = read_file(path);
  // Encoding is checked before the mark, so a file that starts with a mark but is otherwise
  // invalid reports the encoding error.
  if (!text::is_valid_utf8(content)) throw std::invalid_argument("Subtitle timeline is not valid UTF-8: " + path.string());
  // A leading mark is rejected rather than skipped, so parse_json never sees it.
  if (content.starts_with("\xEF\xBB\xBF"))
    throw std::invalid_argument("Subtitle timeline starts with a byte-order mark: " + path.string());
  return parse_json(content);
}

// A member number_or cannot read gives 0.0: a word with only end_seconds 1.5 is kept as 0.0–1.5,
// while one with neither fails the end > start checks and is dropped.
double seconds_of(const Json& entry, std::string_view key) { return number_or(entry, key, 0.0); }

std::string timeline_label(const std::optional<std::string>& overflow, const SegmentationLabel& segmentation) {
  // Overflow wins the label: once overflow splitting applied, the label names it even when
  // punctuation or token alignment also segmented; any other segmentation value gives the plain
  // label.
  if (overflow == "overflow") return "source_subtitle_timeline_one_line_overflow";
  if (segmentation == "token_alignment") return "source_subtitle_timeline_one_line_token_alignment";
  if (segmentation == "punctuation") return "source_subtitle_timeline_one_line_punctuation";
  return "source_subtitle_timeline";
}

std::string script_label(const std::optional<std::string>& overflow, const SegmentationLabel& segmentation) {
  // The script path has no token-alignment label, because it passes no alignment segments.
  if (overflow == "overflow") return "video_duration_one_line_overflow";
  if (segmentation == "punctuation") return "video_duration_one_line_punctuation";
  return "video_duration";
}

}  // namespace

FinalSubtitleCues resolve_final_subtitle_cues(const Json& inputs, double duration_seconds, int width) {
  const Json* timeline_value = member(inputs, "source_subtitle_timeline_path");
  if (timeline_value && json_truthy(*timeline_value)) {
    const fs::path path(json_text(*timeline_value));
    // A named timeline file that does not exist falls back to the script without error; only one
    // that exists but fails to load throws.
    if (path_exists(path)) {
      std::vector<SubtitleCue> cues;
      Json segments;
      std::vector<subtitles::SilenceInterval> silences;
      try {
        cues = subtitles::load_subtitle_cues_from_timeline(path);
        segments = load_source_alignment_segments(path);
        silences = load_source_silence_intervals(path);
      } catch (const std::exception&) {
        // The caught exception stays nested inside the new one, reachable through
        // std::rethrow_if_nested.
        std::throw_with_nested(
            FinalVideoCompositionError("Source subtitle timeline cannot be used: " + path.string()));
      }
      // Only this path hands word timings and pauses to the punctuation segmentation; the script
      // path passes the cues alone.
      auto [segmented, segmentation] = apply_one_line_punctuation_segmentation(inputs, cues, segments, silences);
      auto [final_cues, overflow] = apply_one_line_overflow_segmentation(inputs, segmented, width);
      return {std::move(final_cues), timeline_label(overflow, segmentation), path};
    }
  }
  const Json* script = member(inputs, "script_text");
  // Without script_text the builder gets an empty string.
  const std::vector<SubtitleCue> cues =
      subtitles::build_subtitle_cues(script ? json_text(*script) : std::string(), duration_seconds);
  auto [segmented, segmentation] = apply_one_line_punctuation_segmentation(inputs, cues);
  auto [final_cues, overflow] = apply_one_line_overflow_segmentation(inputs, segmented, width);
  return {std::move(final_cues), script_label(overflow, segmentation), std::nullopt};
}

Json load_source_alignment_segments(const fs::path& source_timeline_path) {
  const Json document = read_timeline(source_timeline_path);
  // A non-object document, a missing or non-array alignment_words, or no usable word all give null
  // rather than an empty list.
  if (!document.is_object()) return nullptr;
  const Json* words = member(document, "alignment_words");
  if (!words || !words->is_array()) return nullptr;
  Json kept = Json::array();
  std::string joined;
  for (const Json& entry : *words) {
    if (!entry.is_object()) continue;
    const std::string word = text::trim(text_or(entry, "text", ""));
    if (word.empty()) continue;
    const double start = seconds_of(entry, "start_seconds");
    const double end = seconds_of(entry, "end_seconds");
    if (!(end > start)) continue;
    Json item = Json::object();
    item["text"] = word;
    item["start_seconds"] = start;
    item["end_seconds"] = end;
    kept.push_back(std::move(item));
    // Words are concatenated with no separator: "Hello" and "world" give "Helloworld".
    joined += word;
  }
  if (kept.empty()) return nullptr;
  Json segment = Json::object();
  // The segment runs from the first kept word's start to the last kept word's end in file order;
  // nothing is sorted.
  segment["start_seconds"] = kept.front()["start_seconds"];
  segment["end_seconds"] = kept.back()["end_seconds"];
  segment["text"] = joined;
  segment["words"] = std::move(kept);
  return Json::array({std::move(segment)});
}

std::vector<subtitles::SilenceInterval> load_source_silence_intervals(const fs::path& source_timeline_path) {
  const Json document = read_timeline(source_timeline_path);
  std::vector<subtitles::SilenceInterval> intervals;
  const Json* listed = member(document, "silence_intervals");
  if (!listed || !listed->is_array()) return intervals;
  for (const Json& entry : *listed) {
    if (!entry.is_object()) continue;
    const double start = seconds_of(entry, "start_seconds");
    const double end = seconds_of(entry, "end_seconds");
    // Intervals stay in file order, neither sorted nor merged; zero-length or reversed ones are
    // dropped.
    if (end > start) intervals.push_back({start, end});
  }
  return intervals;
}

std::vector<SubtitleCue> final_display_cues(const std::vector<SubtitleCue>& cues) {
  std::vector<SubtitleCue> shown;
  for (const SubtitleCue& cue : cues) {
    std::string text = subtitles::strip_subtitle_display_punctuation(cue.text);
    // A cue whose text was only display punctuation is empty after stripping and is dropped.
    if (text.empty()) continue;
    // Indices restart at 1 over the kept cues, closing the gaps left by dropped ones; the last
    // member is reset to nullopt.
    shown.push_back({static_cast<int>(shown.size()) + 1, cue.start_seconds, cue.end_seconds, std::move(text),
                     std::nullopt});
  }
  return shown;
}

std::vector<SubtitleCue> remove_overlapping_final_display_cues(const std::vector<SubtitleCue>& cues) {
  std::vector<SubtitleCue> kept;
  for (const SubtitleCue& cue : cues) {
    std::string text = text::trim(cue.text);
    if (text.empty() || !(cue.end_seconds > cue.start_seconds)) continue;
    // Only the last kept cue is compared, so the list is taken in start order. Example: kept
    // 1.0–3.0, next starts at 2.5, so the kept cue becomes 1.0–2.5; had the next started at 1.05,
    // 0.05 s would be left and the kept cue removed.
    if (!kept.empty() && kept.back().end_seconds > cue.start_seconds) {
      SubtitleCue& previous = kept.back();
      previous = {previous.index, previous.start_seconds, cue.start_seconds, previous.text, std::nullopt};
      if (previous.end_seconds - previous.start_seconds < FINAL_SUBTITLE_MIN_DISPLAY_SECONDS) kept.pop_back();
    }
    kept.push_back({cue.index, cue.start_seconds, cue.end_seconds, std::move(text), std::nullopt});
  }
  // Indices are rewritten only after all trimming and removal.
  return renumber_cues(kept);
}

}  // namespace tavirel_api::final_video
