/*
 * Produces cue lists with a timing source by three routes. A voice report is read with a size cap
 * and BOM stripping and must pass every cue check, or it is rejected whole. Display plans cut the
 * script to a character limit, align it to speech segments when these produce cues, otherwise
 * share the duration by chunk length, then merge short cues. Timeline plans cut at semantic pauses
 * and never merge. Empty chunk lists become one fallback chunk, so a script plan never yields zero
 * chunks.
 */
#include "tavirel_api/subtitles/cue_plan.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/stages/voice_runner_files.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/subtitles/alignment.hpp"
#include "tavirel_api/subtitles/text_splitting.hpp"

namespace fs = std::filesystem;

namespace tavirel_api::subtitles {
namespace {

// Far above any real report; a larger file is not read at all.
constexpr std::uintmax_t kMaxVoiceReportBytes = 64u << 20;

// Guarantees at least one chunk, so every plan built from script text has a cue to time.
std::vector<std::string> or_fallback_chunk(std::vector<std::string> chunks) {
  if (chunks.empty()) chunks.emplace_back(FALLBACK_CUE_TEXT);
  return chunks;
}

// Null, a non-list or an empty list all mean that no alignment is tried.
bool has_segments(const Json& speech_segments) { return speech_segments.is_array() && !speech_segments.empty(); }

// A report time: a number or numeric text, finite.
std::optional<double> report_seconds(const Json& cue, const char* key) {
  const auto it = cue.find(key);
  if (it == cue.end()) return std::nullopt;
  const std::optional<double> seconds = json_to_float(*it);
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  return seconds;
}

// A missing file, a size error, an oversized file or a failed read all give nullopt, so the caller
// falls back quietly. Only bytes that are not UTF-8 throw.
std::optional<std::string> read_report_text(const std::string& path_text) {
  std::error_code ec;
  const fs::path path(path_text);
  if (!fs::exists(path, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxVoiceReportBytes) return std::nullopt;
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The UTF-8 byte order mark is removed before the UTF-8 check and JSON parsing.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  if (!text::is_valid_utf8(bytes)) throw VoiceReportError("Voice report is not valid UTF-8: " + path_text);
  return bytes;
}

}  // namespace

// Each chunk's weight is its character count, with a minimum of 1. Example: chunks of 3 and 7
// characters over 10 s give 0–3 and 3–10. No chunks give no cues, and total is at least 1 whenever
// the division runs.
std::vector<SubtitleCue> build_weighted_duration_cues(const std::vector<std::string>& chunks,
                                                      std::optional<double> duration_seconds) {
  const double duration = resolve_duration(duration_seconds, chunks);
  std::vector<double> weights;
  double total = 0;
  for (const auto& chunk : chunks) {
    weights.push_back(static_cast<double>(std::max<std::size_t>(text::length(chunk), 1)));
    total += weights.back();
  }
  std::vector<SubtitleCue> cues;
  double cursor = 0.0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The last cue is set to the duration itself rather than a sum, so floating-point drift cannot
    // leave it short.
    const double end = i + 1 == chunks.size() ? duration : cursor + duration * weights[i] / total;
    cues.push_back(
        {static_cast<int>(i + 1), cursor, end, strip_subtitle_line_end_punctuation(chunks[i]), std::nullopt});
    cursor = end;
  }
  return cues;
}

CuePlan build_subtitle_cue_plan(std::string_view text, std::optional<double> duration_seconds, int max_chars_per_cue,
                                const Json& speech_segments) {
  return build_subtitle_cue_plan_from_chunks(or_fallback_chunk(split_script_text(text, max_chars_per_cue)),
                                             duration_seconds, speech_segments, true);
}

CuePlan build_subtitle_cue_plan_from_chunks(const std::vector<std::string>& chunks,
                                            std::optional<double> duration_seconds, const Json& speech_segments,
                                            bool merge_short_cues) {
  // Chunks that are blank after trimming are dropped so that no cue is timed for empty text.
  std::vector<std::string> trimmed;
  for (const auto& chunk : chunks) {
    std::string t = text::trim(chunk);
    if (!t.empty()) trimmed.push_back(std::move(t));
  }
  trimmed = or_fallback_chunk(std::move(trimmed));

  if (has_segments(speech_segments)) {
    // If alignment gives nothing, control falls through to duration sharing rather than returning
    // no cues.
    if (auto aligned = build_speech_aligned_cues(trimmed, speech_segments); aligned && !aligned->empty()) {
      // Overlaps are parted before merging so that durations are measured on separated cues. The
      // second pass parts and renumbers the merged result.
      std::vector<SubtitleCue> cues = normalize_subtitle_cue_boundaries(*aligned);
      if (merge_short_cues) cues = merge_short_duration_cues(cues);
      return {normalize_subtitle_cue_boundaries(cues), std::string(TIMING_SPEECH_ALIGNMENT)};
    }
  }
  // Weighted cues are already contiguous and ordered, so this path skips normalisation.
  std::vector<SubtitleCue> cues = build_weighted_duration_cues(trimmed, duration_seconds);
  if (merge_short_cues) cues = merge_short_duration_cues(cues);
  return {std::move(cues), std::string(TIMING_VOICE_DURATION)};
}

CuePlan build_semantic_subtitle_segments(std::string_view text, std::optional<double> duration_seconds,
                                         const Json& speech_segments) {
  // These chunks are not trimmed or filtered, unlike the display path. A text with no semantic
  // chunks falls back to the default script split.
  std::vector<std::string> chunks = split_semantic_timeline_text(text);
  if (chunks.empty()) chunks = or_fallback_chunk(split_script_text(text));
  if (has_segments(speech_segments)) {
    if (auto aligned = build_speech_aligned_cues(chunks, speech_segments); aligned && !aligned->empty())
      return {normalize_subtitle_cue_boundaries(*aligned), std::string(TIMING_SPEECH_ALIGNMENT)};
  }
  return {renumber_subtitle_cues(build_weighted_duration_cues(chunks, duration_seconds)),
          std::string(TIMING_VOICE_DURATION)};
}

std::optional<CuePlan> load_voice_report_cues(const VoiceGenerationResult& voice_result) {
  const std::string path = text::trim(voice_result.report_path);
  if (path.empty()) return std::nullopt;
  const std::optional<std::string> content = read_report_text(path);
  if (!content) return std::nullopt;
  Json report;
  try {
    report = Json::parse(*content);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!report.is_object()) return std::nullopt;
  const auto listed = report.find(voice_report_keys::CUES);
  if (listed == report.end() || !listed->is_array()) return std::nullopt;

  std::vector<SubtitleCue> cues;
  // Starting at -1 lets the first cue start at 0. Cues may touch but not overlap: 0–1.5 then 1.5–3
  // is accepted, while 0–1.5 then 1.4–3 rejects the whole report.
  double previous_end = -1.0;
  for (const Json& item : *listed) {
    if (!item.is_object()) return std::nullopt;
    const auto text_value = item.find("text");
    const std::string text =
        text_value != item.end() && json_truthy(*text_value) ? text::trim(json_text(*text_value)) : std::string();
    if (text.empty()) return std::nullopt;
    const std::optional<double> start = report_seconds(item, "start_seconds");
    const std::optional<double> end = report_seconds(item, "end_seconds");
    // Checks use the unrounded report times; rounding to milliseconds happens only when storing.
    if (!start || !end || *start < 0 || *end <= *start || previous_end > *start) return std::nullopt;
    // The engine's own number is checked but not kept: the list is renumbered below.
    const auto index = item.find("index");
    if (index != item.end() && json_truthy(*index) && !json_to_int(*index))
      throw VoiceReportError("Voice report cue index is not a whole number: " + json_text(*index));
    cues.push_back({static_cast<int>(cues.size() + 1), round_to(*start, 3), round_to(*end, 3), text, std::nullopt});
    previous_end = *end;
  }
  // A report with an empty cue list counts as absent, so the caller times the cues itself.
  if (cues.empty()) return std::nullopt;
  return CuePlan{renumber_subtitle_cues(cues), std::string(TIMING_VOICE_REPORT)};
}

}  // namespace tavirel_api::subtitles
