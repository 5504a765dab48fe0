/*
 * Cuts one-line subtitles at punctuation and times the resulting phrases.
 * apply_one_line_punctuation_segmentation first picks the phrases: from the script when its
 * alignment text matches the speech segments closely enough, else from the existing cues. With
 * speech segments it asks the cue-plan builder to time those phrases. If the plan is not timed by
 * speech alignment, each cue is split by punctuation and its time shared by text units. Either
 * result goes through apply_silence_boundaries, and a label names the path used, or is left empty
 * when nothing changed.
 */
#include "tavirel_api/final_video/one_line_punctuation.hpp"

#include "tavirel_api/core/sequence_matcher.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/final_video/loose_values.hpp"
#include "tavirel_api/final_video/subtitle_style.hpp"
#include "tavirel_api/subtitles/alignment.hpp"
#include "tavirel_api/subtitles/builder.hpp"
#include "tavirel_api/subtitles/cue_plan.hpp"
#include "tavirel_api/subtitles/text_splitting.hpp"

namespace tavirel_api::final_video {
namespace {

bool in_set(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

std::string trimmed(std::u32string_view text) { return text::encode_utf8(text::trim(text)); }

bool is_non_empty_list(const Json& value) { return value.is_array() && !value.empty(); }

}  // namespace

bool is_one_line_boundary(char32_t c) {
  return in_set(ONE_LINE_STRONG_BOUNDARY_PUNCTUATION, c) || in_set(ONE_LINE_COLON_BOUNDARY_PUNCTUATION, c) ||
         in_set(ONE_LINE_WEAK_BOUNDARY_PUNCTUATION, c);
}

// A boundary mark is kept in the current phrase and only sets pending_boundary; the cut comes at
// the next character that is neither a boundary nor a closing mark. Example: "Yes, sure! Go" gives
// "Yes,", "sure!", "Go".
std::vector<std::string> split_one_line_punctuation_text(std::string_view value) {
  const std::u32string normalized = text::decode_utf8(subtitles::normalize_display_text(value));
  std::vector<std::string> chunks;
  std::u32string current;
  bool pending_boundary = false;
  for (const char32_t c : normalized) {
    current += c;
    if (is_one_line_boundary(c)) {
      pending_boundary = true;
      continue;
    }
    if (!pending_boundary || in_set(ONE_LINE_CLOSING_MARKS, c)) continue;
    // The character that triggered the cut is dropped from the finished phrase and starts the next
    // one.
    const std::string piece = trimmed(std::u32string_view(current).substr(0, current.size() - 1));
    if (!piece.empty()) chunks.push_back(piece);
    current.assign(1, c);
    pending_boundary = false;
  }
  const std::string tail = trimmed(current);
  if (!tail.empty()) chunks.push_back(tail);
  return chunks;
}

std::vector<std::string> one_line_punctuation_chunks(const std::vector<SubtitleCue>& cues) {
  std::vector<std::string> chunks;
  for (const SubtitleCue& cue : cues) {
    std::vector<std::string> pieces = split_one_line_punctuation_text(cue.text);
    chunks.insert(chunks.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  }
  return chunks;
}

std::vector<SubtitleCue> split_cues_by_one_line_punctuation(const std::vector<SubtitleCue>& cues) {
  std::vector<SubtitleCue> output;
  for (const SubtitleCue& cue : cues) {
    const std::vector<std::string> chunks = split_one_line_punctuation_text(cue.text);
    if (chunks.size() <= 1) {
      output.push_back(cue);
      continue;
    }
    // The same weighting as the overflow sharing, but with no minimum span and no rounding of the
    // times.
    const double duration = cue.end_seconds - cue.start_seconds > 0.0 ? cue.end_seconds - cue.start_seconds : 0.0;
    std::vector<double> weights;
    double total = 0.0;
    for (const std::string& chunk : chunks) {
      const double units = subtitles::text_units(chunk);
      weights.push_back(units > 1.0 ? units : 1.0);
      total += weights.back();
    }
    double cursor = cue.start_seconds;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const double end = i + 1 == chunks.size() ? cue.end_seconds : cursor + duration * weights[i] / total;
      // Index 0 is a placeholder; renumber_cues numbers the whole list afterwards.
      output.push_back({0, cursor, end, text::trim(chunks[i]), std::nullopt});
      cursor = end;
    }
  }
  return renumber_cues(output);
}

std::vector<SubtitleCue> renumber_cues(const std::vector<SubtitleCue>& cues) {
  return subtitles::renumber_subtitle_cues(cues);
}

bool ends_with_one_line_strong_boundary(std::string_view value) {
  const std::u32string text = text::decode_utf8(text::trim_right(value));
  return !text.empty() &&
         (in_set(ONE_LINE_STRONG_BOUNDARY_PUNCTUATION, text.back()) ||
          in_set(ONE_LINE_COLON_BOUNDARY_PUNCTUATION, text.back()));
}

// Keeps the left cue's index and spans both cues. The texts are joined with no separator, and the
// subtitles helper strips line-end punctuation from the result.
SubtitleCue combine_adjacent_cues(const SubtitleCue& left, const SubtitleCue& right) {
  return {left.index, left.start_seconds, right.end_seconds,
          subtitles::strip_subtitle_line_end_punctuation(left.text + right.text), std::nullopt};
}

std::vector<SubtitleCue> merge_short_one_line_punctuation_cues(const std::vector<SubtitleCue>& cues) {
  std::vector<SubtitleCue> merged = cues;
  // Each pass merges the first cue shorter than ONE_LINE_MIN_CUE_SECONDS with a neighbour and then
  // rescans from the start, so the loop stops when no cue is short or only one cue remains.
  while (merged.size() > 1) {
    std::size_t short_index = merged.size();
    for (std::size_t i = 0; i < merged.size(); ++i) {
      if (merged[i].end_seconds - merged[i].start_seconds < ONE_LINE_MIN_CUE_SECONDS) {
        short_index = i;
        break;
      }
    }
    if (short_index == merged.size()) break;
    // A short cue joins the next cue when it is first, or when the cue before it ends at a strong
    // or colon boundary and a next cue exists; otherwise it joins the previous cue. Example:
    // durations 2.0, 0.5, 3.0, with the first ending in "。", merge the second into the third.
    const bool with_next = short_index == 0 || (ends_with_one_line_strong_boundary(merged[short_index - 1].text) &&
                                                short_index + 1 < merged.size());
    const std::size_t left = with_next ? short_index : short_index - 1;
    merged[left] = combine_adjacent_cues(merged[left], merged[left + 1]);
    merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(left + 1));
  }
  return merged;
}

bool chunks_match_speech_alignment(const std::vector<std::string>& chunks, const Json& speech_segments,
                                   double min_ratio) {
  std::u32string chunk_text;
  for (const std::string& chunk : chunks) chunk_text += subtitles::alignment_text(chunk);
  std::u32string speech_text;
  if (speech_segments.is_array())
    for (const Json& segment : speech_segments) speech_text += subtitles::alignment_text(text_or(segment, "text", ""));
  // An empty side counts as no match, so callers fall back to the cues' own phrases.
  if (chunk_text.empty() || speech_text.empty()) return false;
  std::size_t matched = 0;
  for (const MatchingBlock& block : SequenceMatcher(chunk_text, speech_text).get_matching_blocks()) matched += block.size;
  // Matched characters are divided by the phrase text's length only, so extra speech text does not
  // lower the ratio. Example: 8 of 10 phrase characters matched gives 0.8, which passes the
  // default.
  return static_cast<double>(matched) / static_cast<double>(chunk_text.size()) >= min_ratio;
}

std::vector<std::string> one_line_punctuation_chunks_from_inputs(const Json& inputs,
                                                                 const std::vector<SubtitleCue>& fallback_cues,
                                                                 const Json& speech_segments) {
  const std::string script = text::trim(text_or(inputs, "script_text", ""));
  // The script is tried only when speech segments form a non-empty list and the script is not
  // blank; it is cut into phrases the same way as the cues.
  if (is_non_empty_list(speech_segments) && !script.empty()) {
    const std::vector<std::string> script_chunks =
        one_line_punctuation_chunks(subtitles::build_subtitle_cues(script, std::nullopt));
    if (chunks_match_speech_alignment(script_chunks, speech_segments)) return script_chunks;
  }
  return one_line_punctuation_chunks(fallback_cues);
}

std::pair<std::vector<SubtitleCue>, SegmentationLabel> apply_one_line_punctuation_segmentation(
    const Json& inputs, const std::vector<SubtitleCue>& cues, const Json& speech_segments,
    const std::optional<std::vector<subtitles::SilenceInterval>>& silence_intervals) {
  if (!uses_one_line_subtitle_layout(inputs)) return {cues, std::nullopt};
  const std::vector<subtitles::SilenceInterval> silences = silence_intervals.value_or(
      std::vector<subtitles::SilenceInterval>{});
  const std::vector<std::string> chunks = one_line_punctuation_chunks_from_inputs(inputs, cues, speech_segments);
  if (is_non_empty_list(speech_segments) && !chunks.empty()) {
    // The speech plan is bounded by the last cue's end, and left unbounded when there are no cues.
    const std::optional<double> duration =
        cues.empty() ? std::nullopt : std::optional<double>(cues.back().end_seconds);
    subtitles::CuePlan aligned =
        subtitles::build_subtitle_cue_plan_from_chunks(chunks, duration, speech_segments, false);
    // Only a plan timed from speech alignment is accepted; any other timing source falls through
    // to splitting the original cues by punctuation.
    if (aligned.timing_source == subtitles::TIMING_SPEECH_ALIGNMENT)
      return {subtitles::apply_silence_boundaries(aligned.cues, silences), "token_alignment"};
  }
  std::vector<SubtitleCue> segmented =
      subtitles::apply_silence_boundaries(split_cues_by_one_line_punctuation(cues), silences);
  // No label when neither the splitting nor the silence moves changed anything, so callers can
  // tell the cues are untouched.
  if (segmented == cues) return {std::move(segmented), std::nullopt};
  return {std::move(segmented), "punctuation"};
}

}  // namespace tavirel_api::final_video
