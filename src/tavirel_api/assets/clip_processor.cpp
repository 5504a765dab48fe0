/*
 * Measures uploaded audio with ffprobe and cuts a voice-reference clip with ffmpeg, both run
 * through an injected process runner with per-kind timeouts. prepare drives the flow:
 * probe_duration reads the length, and short audio is kept as its own reference. Longer audio goes
 * through select_reference_clip_duration, which asks detect_silence_boundary for a cut point
 * inside a window around the target. write_reference_clip then writes a mono 16 kHz normalised
 * clip beside the upload. Each outcome is described in a metadata document, and child failures
 * become AudioReferenceProcessingError with a quoted or tailed excerpt of the output.
 */
#include "tavirel_api/assets/clip_processor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> configured_program(const std::optional<fs::path>& program) {
  // An unset or empty program path both count as not configured.
  if (!program || program->empty()) return std::nullopt;
  return program->string();
}

// ---- quoting a child's output the way the failure messages show it

bool in_ranges(char32_t cp, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  // Both bounds of each range are inclusive.
  for (const auto& [first, last] : ranges)
    if (cp >= first && cp <= last) return true;
  return false;
}

// Format characters, which are invisible and so shown escaped.
bool is_format_char(char32_t cp) {
  // Any code point in these ranges is treated as unprintable by is_printable.
  return in_ranges(cp, {{0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
                        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
                        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
                        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
                        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
                        {0xE0020, 0xE007F}});
}

// The checks run cheapest first, so 'A' (0x41) returns at the ASCII test while 0x85 is rejected as
// a C1 control.
bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0x9F) return false;                    // C1 controls
  if (text::is_space(cp)) return false;            // separators other than the plain space
  if (is_format_char(cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogates
  if (in_ranges(cp, {{0xE000, 0xF8FF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}})) return false;  // private use
  // The mask catches the last two code points of every plane; for example, 0x1FFFF & 0xFFFE equals
  // 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;  // noncharacters
  // Values above 0x10FFFF are not code points and are escaped.
  return cp <= 0x10FFFF;
}

// A quoted literal of `value`: single quotes unless it holds a single quote and no double one;
// backslash escapes for the backslash, the quote, tab, line feed, carriage return and anything
// unprintable.
std::string quoted_literal(std::string_view value) {
  // "it's" gets double quotes and prints unescaped, while a'b"c contains both quote kinds, so it
  // gets single quotes and the single quote is escaped: 'a\'b"c'.
  const bool use_double = value.find('\'') != std::string_view::npos && value.find('"') == std::string_view::npos;
  const char quote = use_double ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t cp : text::decode_utf8(value)) {
    // Only the chosen quote character needs escaping; the other quote prints as is.
    if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (is_printable(cp)) {
      text::append_utf8(out, cp);
    } else {
      char buf[16];
      if (cp <= 0xFF)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out.push_back(quote);
  return out;
}

const Regex& silence_start_pattern() {
  // Only unsigned decimals are captured, so a negative or exponent-form start is not taken as a
  // candidate.
  static const Regex pattern(R"(silence_start:\s*([0-9]+(?:\.[0-9]+)?))");
  return pattern;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module functions

ProcessResult run_media_process(const ProcessRunner& runner, const std::vector<std::string>& command,
                                std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.timeout = timeout;
  ProcessResult result = run_with(runner, command, options);
  // Line ends are normalised so that parsing and output tails behave the same for CRLF output.
  result.stdout_text = text::normalize_line_ends(result.stdout_text);
  result.stderr_text = text::normalize_line_ends(result.stderr_text);
  return result;
}

std::string media_failure_detail(const ProcessResult& result, std::chrono::milliseconds timeout) {
  // A timeout is reported with the limit converted from milliseconds to seconds; otherwise stderr
  // is preferred, stdout is used when stderr is empty, and only the tail up to
  // ASSET_OUTPUT_TAIL_LIMIT is kept.
  if (result.timed_out()) return "timed out after " + format_g(static_cast<double>(timeout.count()) / 1000.0) + " seconds";
  const std::string& output = result.stderr_text.empty() ? result.stdout_text : result.stderr_text;
  return text::tail_text(output, ASSET_OUTPUT_TAIL_LIMIT);
}

std::string format_duration_label(double duration_seconds) {
  // Non-finite values become zero and rounding is half-to-even, so 2.5 gives 2 and 3.5 gives 4;
  // negatives clamp to zero, and the 9e15 cap keeps the cast within int64.
  double rounded = std::isfinite(duration_seconds) ? round_half_even(duration_seconds) : 0.0;
  if (rounded < 0.0) rounded = 0.0;
  const auto whole = static_cast<std::int64_t>(std::min(rounded, 9.0e15));
  const std::int64_t seconds = whole % 60;
  const std::int64_t all_minutes = whole / 60;
  const std::int64_t hours = all_minutes / 60;
  const std::int64_t minutes = all_minutes % 60;
  char buf[64];
  // For example, 3725 gives seconds 5, all_minutes 62, hours 1 and minutes 2, so the label is
  // "1:02:05"; 65 gives "1:05", with minutes unpadded when there are no hours.
  if (hours > 0)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(hours), static_cast<long long>(minutes),
                  static_cast<long long>(seconds));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(seconds));
  return buf;
}

Json audio_processing_skipped(std::string_view reason) {
  Json out = Json::object();
  out["audio_processing_status"] = "skipped";
  out["audio_processing_warning"] = std::string(reason);
  return out;
}

// Returns none when voice_reference or its path is missing, has the wrong type, or is blank after
// trimming.
std::optional<std::string> reference_audio_path_from_metadata(const Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  const auto reference = metadata.find("voice_reference");
  if (reference == metadata.end() || !reference->is_object()) return std::nullopt;
  const auto path = reference->find("reference_audio_path");
  if (path == reference->end() || !path->is_string()) return std::nullopt;
  std::string value = text::trim(path->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------------
// AudioReferenceProcessor

AudioReferenceProcessor::AudioReferenceProcessor(std::shared_ptr<const Settings> settings,
                                                 ProcessRunner process_runner, MediaProcessTimeouts timeouts)
    : settings_(std::move(settings)), process_runner_(std::move(process_runner)), timeouts_(timeouts) {
  // Rejecting null settings here lets every other method dereference settings_ without a check.
  if (!settings_) throw std::invalid_argument("AudioReferenceProcessor needs settings");
}

double AudioReferenceProcessor::max_reference_seconds() const {
  const double configured = settings_->cosyvoice3_reference_duration_seconds;
  // The configured length is clamped to between 1 second and MAX_VOICE_REFERENCE_SECONDS, so a
  // setting of 0.5 becomes 1.
  return std::max(1.0, std::min(configured, MAX_VOICE_REFERENCE_SECONDS));
}

Json AudioReferenceProcessor::prepare(const fs::path& audio_path, const std::string& asset_id) {
  // Without ffprobe, the upload gets a skipped notice instead of an exception; the id check below
  // runs only when ffprobe is set.
  if (!configured_program(settings_->ffprobe_exe)) return audio_processing_skipped("ffprobe is not configured");
  // The id names a file beside the upload; it must stay a plain name.
  if (asset_id.empty() || asset_id == "." || asset_id == ".." || asset_id.find('/') != std::string::npos ||
      asset_id.find('\0') != std::string::npos)
    throw std::invalid_argument("invalid asset id for a reference clip");

  // Probe failures propagate as AudioReferenceProcessingError.
  const double duration = probe_duration(audio_path);
  const std::string label = format_duration_label(duration);
  Json metadata = Json::object();
  metadata["duration_seconds"] = round_to(duration, 3);
  metadata["duration_label"] = label;

  const double target = max_reference_seconds();
  // The furthest point a cut may reach is the smallest of the audio length, the target plus the
  // extension, and the hard maximum.
  const double window_end =
      std::min({duration, target + VOICE_REFERENCE_BOUNDARY_EXTENSION_SECONDS, MAX_VOICE_REFERENCE_SECONDS});

  Json record = Json::object();
  // Audio no longer than the target is used whole: the reference path is the upload itself and no
  // clip is written.
  if (duration <= target) {
    record["status"] = "original";
    record["source_duration_seconds"] = round_to(duration, 3);
    record["source_duration_label"] = label;
    record["start_seconds"] = 0.0;
    record["duration_seconds"] = round_to(duration, 3);
    record["duration_label"] = label;
    record["reference_audio_path"] = audio_path.string();
    record["reference_stored_name"] = audio_path.filename().string();
    record["target_duration_seconds"] = target;
    record["boundary_search_seconds"] = window_end;
    record["max_duration_seconds"] = target;
    metadata["voice_reference"] = std::move(record);
    return metadata;
  }

  // Long audio without ffmpeg gets no reference_audio_path, so reference_audio_path_from_metadata
  // returns none for it.
  if (!configured_program(settings_->ffmpeg_exe)) {
    record["status"] = "skipped";
    record["reason"] = "ffmpeg is not configured";
    record["source_duration_seconds"] = round_to(duration, 3);
    record["source_duration_label"] = label;
    record["target_duration_seconds"] = target;
    record["boundary_search_seconds"] = window_end;
    record["max_duration_seconds"] = target;
    metadata["voice_reference"] = std::move(record);
    return metadata;
  }

  // The id check above keeps this clip in the upload's own folder.
  const fs::path reference_path = audio_path.parent_path() / (asset_id + ".reference.wav");
  const ReferenceClipSelection selection = select_reference_clip_duration(audio_path, target, window_end);
  // Choosing the length runs ffmpeg once to analyse silence, and writing runs it again; a write
  // failure throws before any metadata is returned.
  write_reference_clip(audio_path, reference_path, selection.clip_duration_seconds);

  const std::string clip_label = format_duration_label(selection.clip_duration_seconds);
  record["status"] = "trimmed";
  record["source_duration_seconds"] = round_to(duration, 3);
  record["source_duration_label"] = label;
  record["start_seconds"] = 0.0;
  record["duration_seconds"] = round_to(selection.clip_duration_seconds, 3);
  record["duration_label"] = clip_label;
  record["reference_audio_path"] = reference_path.string();
  record["reference_stored_name"] = reference_path.filename().string();
  record["target_duration_seconds"] = target;
  record["boundary_search_seconds"] = round_to(window_end, 3);
  record["max_duration_seconds"] = target;
  record["cut_strategy"] = selection.cut_strategy;
  // A 12.4-second clip rounds to 12, labelled "0:12", so the strategy reads "safe_first_0:12".
  record["selection_strategy"] = "safe_first_" + clip_label;
  // Only the fallback selections carry a warning.
  if (selection.warning && !selection.warning->empty()) record["cut_warning"] = *selection.warning;
  metadata["voice_reference"] = std::move(record);
  return metadata;
}

double AudioReferenceProcessor::probe_duration(const fs::path& audio_path) const {
  const auto ffprobe = configured_program(settings_->ffprobe_exe);
  if (!ffprobe) throw AudioReferenceProcessingError("ffprobe is not configured");
  // These options make ffprobe print only the bare duration value, which is parsed directly below.
  const ProcessResult result = run_media_process(
      process_runner_,
      {*ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
       audio_path.string()},
      timeouts_.probe);
  if (result.exit_code != 0)
    throw AudioReferenceProcessingError("ffprobe failed: " + media_failure_detail(result, timeouts_.probe));
  // NaN and infinities would read as numbers but measure nothing.
  const auto duration = parse_float(text::trim(result.stdout_text));
  if (!duration || !std::isfinite(*duration))
    throw AudioReferenceProcessingError("ffprobe returned invalid duration: " + quoted_literal(result.stdout_text));
  // A zero or negative length is rejected because no clip can be measured from it.
  if (*duration <= 0.0) throw AudioReferenceProcessingError("audio duration must be greater than zero");
  return *duration;
}

ReferenceClipSelection AudioReferenceProcessor::select_reference_clip_duration(const fs::path& audio_path,
                                                                               double target_reference_seconds,
                                                                               double boundary_reference_seconds) const {
  // With a target of 10 s and a search-back of 3 s, the window starts at 7 s; the start never goes
  // below zero.
  const double window_start = std::max(0.0, target_reference_seconds - VOICE_REFERENCE_BOUNDARY_SEARCH_BACK_SECONDS);
  const auto silence =
      detect_silence_boundary(audio_path, target_reference_seconds, window_start, boundary_reference_seconds);
  // A silence boundary wins; with no boundary, a window reaching past the target cuts at the
  // window end (target 10, window end 12, gives 12), and otherwise the cut is at the target.
  if (silence) return {round_to(*silence, 3), "silence_boundary", std::nullopt};
  if (boundary_reference_seconds > target_reference_seconds)
    return {round_to(boundary_reference_seconds, 3), "fallback_boundary",
            "No silence boundary found near target duration; extended clip to boundary"};
  return {round_to(target_reference_seconds, 3), "fallback_target", "No silence boundary found near target duration"};
}

std::optional<double> AudioReferenceProcessor::detect_silence_boundary(const fs::path& audio_path,
                                                                       double target_seconds, double min_seconds,
                                                                       double max_seconds) const {
  const auto ffmpeg = configured_program(settings_->ffmpeg_exe);
  // Without ffmpeg there is no analysis, and no boundary is reported.
  if (!ffmpeg) return std::nullopt;
  const ProcessResult result = run_media_process(
      process_runner_,
      {*ffmpeg, "-v", "info", "-i", audio_path.string(), "-af", "silencedetect=noise=-35dB:d=0.2", "-f", "null", "-"},
      timeouts_.ffmpeg);
  // Without a usable analysis the clip length falls back to the window.
  if (result.exit_code != 0) return std::nullopt;

  std::vector<double> candidates;
  // Both streams are searched, and the newline keeps a match from joining the end of one stream
  // with the start of the other.
  for (const auto& match : silence_start_pattern().find_all(result.stdout_text + "\n" + result.stderr_text)) {
    const auto value = parse_float(match.group(1));
    // Only silence starts inside the inclusive window are kept.
    if (value && *value >= min_seconds && *value <= max_seconds) candidates.push_back(*value);
  }
  if (candidates.empty()) return std::nullopt;

  std::optional<double> first_after_target;
  for (double value : candidates)
    if (value >= target_seconds && (!first_after_target || value < *first_after_target)) first_after_target = value;
  if (first_after_target) return first_after_target;
  return *std::max_element(candidates.begin(), candidates.end());
}

void AudioReferenceProcessor::write_reference_clip(const fs::path& audio_path, const fs::path& reference_path,
                                                   double clip_duration_seconds) const {
  const auto ffmpeg = configured_program(settings_->ffmpeg_exe);
  if (!ffmpeg) throw AudioReferenceProcessingError("ffmpeg is not configured");
  // Leading silence is removed before atrim, so the clip length is counted from the first sound,
  // and loudness is normalised last.
  const std::string filter_chain =
      "silenceremove=start_periods=1:start_duration=0.2:start_threshold=-45dB,atrim=duration=" +
      format_g(clip_duration_seconds) + ",loudnorm=I=-18:TP=-1.5:LRA=11";
  // -y overwrites a clip left from an earlier run, and the output is mono at 16 kHz.
  const ProcessResult result = run_media_process(process_runner_,
                                                 {*ffmpeg, "-y", "-v", "error", "-i", audio_path.string(), "-ac", "1",
                                                  "-ar", "16000", "-af", filter_chain, reference_path.string()},
                                                 timeouts_.ffmpeg);
  if (result.exit_code != 0)
    throw AudioReferenceProcessingError("ffmpeg reference clip failed: " + media_failure_detail(result, timeouts_.ffmpeg));
  std::error_code ec;
  // A zero exit code is not enough: the clip must exist, and a failed check counts as missing.
  if (!fs::exists(reference_path, ec))
    throw AudioReferenceProcessingError("ffmpeg did not create reference clip: " + reference_path.string());
}

}  // namespace tavirel_api
