/*
 * Times script chunks against recognised speech. normalize_speech_segments turns the recogniser's
 * JSON into a list of timed pieces, using words where a segment has usable ones and the whole
 * segment otherwise, and gives each piece code-point offsets that run on from the piece before.
 * Chunk alignment texts are then placed in the joined transcript, and the three time_at_*
 * functions turn offsets back into seconds by bisection over that list. build_speech_aligned_cues
 * tries exact search, then character matching, then a proportional scale, and keeps the first
 * non-empty result. A stage gives up as soon as one chunk cannot be placed with its end after its
 * start.
 */
#include "tavirel_api/subtitles/alignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/sequence_matcher.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitles/text_splitting.hpp"

namespace tavirel_api::subtitles {
namespace {

// The value under `key`, else under `fallback`, where a false-like value (null, false, 0, "",
// empty list or object) counts as missing.
const Json* first_present(const Json& object, const char* key, const char* fallback) {
  // A null fallback stops the search after the first key; read_text passes null by default, so it
  // reads only one key.
  for (const char* k : {key, fallback}) {
    if (!k) break;
    const auto it = object.find(k);
    if (it != object.end() && json_truthy(*it)) return &*it;
  }
  return nullptr;
}

// A missing or false-like value reads as 0.0, so an absent time and a zero time look the same
// here. A value that is present but does not convert, or is not finite, throws instead of being
// skipped.
double read_time(const Json& object, const char* key, const char* fallback) {
  const Json* value = first_present(object, key, fallback);
  if (!value) return 0.0;
  const std::optional<double> seconds = json_to_float(*value);
  if (!seconds || !std::isfinite(*seconds))
    throw SpeechSegmentError("Speech segment time is not a number: " + json_text(*value));
  return *seconds;
}

// The text is trimmed, and a missing value gives the empty string.
std::string read_text(const Json& object, const char* key, const char* fallback = nullptr) {
  const Json* value = first_present(object, key, fallback);
  return value ? text::trim(json_text(*value)) : std::string();
}

// The segments come from normalize_speech_segments, so joining them in order gives exactly the
// text that their start_offset and end_offset index into.
std::u32string transcript_text(const std::vector<NormalizedSegment>& segments) {
  std::u32string joined;
  for (const auto& s : segments) joined += s.alignment_text;
  return joined;
}

// Cue numbers start at 1 because they are the chunk's position plus one, and the chunk loses its
// line-end punctuation.
SubtitleCue aligned_cue(std::size_t position, double start, double end, const std::string& chunk) {
  return {static_cast<int>(position + 1), start, end, strip_subtitle_line_end_punctuation(chunk), std::nullopt};
}

// Chunk i begins in `joined` at the summed lengths of the chunks before it. The fuzzy and
// proportional stages track that position with script_cursor.
struct ScriptUnits {
  std::vector<std::u32string> chunks;
  std::u32string joined;
};

ScriptUnits script_units(const std::vector<std::string>& chunks) {
  ScriptUnits units;
  for (const auto& chunk : chunks) {
    units.chunks.push_back(alignment_text(chunk));
    units.joined += units.chunks.back();
  }
  return units;
}

}  // namespace

// White space and every mark in the three punctuation sets are dropped, and the rest is
// lower-cased with full case mapping. The result's length can therefore differ from the number of
// code points kept.
std::u32string alignment_text(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (text::is_space(c) || in_set(STRONG_PUNCTUATION, c) || in_set(WEAK_PUNCTUATION, c) || in_set(TRAILING_QUOTES, c))
      continue;
    text::append_lower_full(out, c);
  }
  return out;
}

std::u32string alignment_text(std::string_view text) { return alignment_text(text::decode_utf8(text)); }

// Words that are not objects, have no alignment text or do not end after they start are skipped,
// not rejected. Times are read only after the text check, so a word with empty alignment text
// never throws over a bad time.
std::vector<WordAlignmentItem> word_alignment_items(const Json& segment) {
  std::vector<WordAlignmentItem> items;
  const auto words = segment.find("words");
  if (words == segment.end() || !words->is_array()) return items;
  for (const Json& word : *words) {
    if (!word.is_object()) continue;
    WordAlignmentItem item;
    item.text = read_text(word, "text", "word");
    item.alignment_text = alignment_text(item.text);
    if (item.alignment_text.empty()) continue;
    item.start_seconds = read_time(word, "start_seconds", "start");
    item.end_seconds = read_time(word, "end_seconds", "end");
    if (item.end_seconds <= item.start_seconds) continue;
    items.push_back(std::move(item));
  }
  return items;
}

void check_speech_segment_times(const Json& speech_segments, std::optional<double> duration_seconds) {
  if (!speech_segments.is_array()) return;
  const auto check = [&](const Json& object) {
    for (const auto& [key, fallback] : {std::pair{"start_seconds", "start"}, std::pair{"end_seconds", "end"}}) {
      const double seconds = read_time(object, key, fallback);
      if (seconds < 0.0 || (duration_seconds && seconds > *duration_seconds + SPEECH_TIME_TOLERANCE_SECONDS))
        throw SpeechSegmentError("Speech segment time lies outside the voice: " + format_g(seconds));
    }
  };
  for (const Json& segment : speech_segments) {
    if (!segment.is_object()) continue;
    check(segment);
    const auto words = segment.find("words");
    if (words == segment.end() || !words->is_array()) continue;
    for (const Json& word : *words)
      if (word.is_object()) check(word);
  }
}

// Offsets accumulate in `cursor`. For example, "Hi" from 0 to 0.5 s and "there" from 0.5 to 1 s
// become the pieces [0,2) and [2,7).
std::vector<NormalizedSegment> normalize_speech_segments(const Json& speech_segments) {
  std::vector<NormalizedSegment> normalized;
  if (!speech_segments.is_array()) return normalized;
  std::size_t cursor = 0;
  const auto append = [&](double start, double end, std::u32string alignment) {
    const std::size_t length = alignment.size();
    normalized.push_back({start, end, cursor, cursor + length, std::move(alignment)});
    cursor += length;
  };
  for (const Json& segment : speech_segments) {
    if (!segment.is_object())
      throw SpeechSegmentError("Speech segment must be an object: " + text::tail_text(dump_compact(segment), 200));
    std::vector<WordAlignmentItem> words = word_alignment_items(segment);
    // Once any word of a segment is usable, the segment's own text and times are ignored.
    if (!words.empty()) {
      for (auto& word : words) append(word.start_seconds, word.end_seconds, std::move(word.alignment_text));
      continue;
    }
    std::u32string alignment = alignment_text(read_text(segment, "text"));
    if (alignment.empty()) continue;
    const double start = read_time(segment, "start_seconds", "start");
    const double end = read_time(segment, "end_seconds", "end");
    if (end <= start) continue;
    append(start, end, std::move(alignment));
  }
  return normalized;
}

// Normalised segments tile the transcript, so their end offsets ascend and the first segment a
// look-up stops at is found by bisection: the first whose end offset is above the offset (start
// look-up), or at or above it (the other two).
double time_at_alignment_start_offset(double offset, const std::vector<NormalizedSegment>& segments) {
  if (offset <= 0) return segments.front().start_seconds;
  // With the pieces [0,2) and [2,7), offset 2 picks the second piece and returns 0.5 s, the time
  // at which the character at offset 2 begins.
  const auto it = std::upper_bound(segments.begin(), segments.end(), offset, [](double o, const NormalizedSegment& s) {
    return o < static_cast<double>(s.end_offset);
  });
  return it == segments.end() ? segments.back().end_seconds : it->start_seconds;
}

namespace {
// This finds the first piece whose end offset is at or above `offset`, that is, the piece holding
// the character just before it.
std::vector<NormalizedSegment>::const_iterator segment_ending_at_or_after(
    double offset, const std::vector<NormalizedSegment>& segments) {
  return std::lower_bound(segments.begin(), segments.end(), offset,
                          [](const NormalizedSegment& s, double o) { return static_cast<double>(s.end_offset) < o; });
}
}  // namespace

double time_at_alignment_end_offset(double offset, const std::vector<NormalizedSegment>& segments) {
  if (offset <= 0) return segments.front().start_seconds;
  const auto it = segment_ending_at_or_after(offset, segments);
  if (it == segments.end()) return segments.back().end_seconds;
  // With [0,2) at 0 to 0.5 s and [2,7) at 0.5 to 1 s, offset 2 gives 0.5 s. Offset 3 gives 1.0 s,
  // the whole piece's end and not an interpolated time.
  return offset <= static_cast<double>(it->start_offset) ? it->start_seconds : it->end_seconds;
}

double time_at_alignment_offset(double offset, const std::vector<NormalizedSegment>& segments) {
  if (offset <= 0) return segments.front().start_seconds;
  const auto it = segment_ending_at_or_after(offset, segments);
  if (it == segments.end()) return segments.back().end_seconds;
  const double start = static_cast<double>(it->start_offset), end = static_cast<double>(it->end_offset);
  if (offset <= start) return it->start_seconds;
  // Offset 4.5 in [2,7) timed 0.5 to 1 s gives a progress of 0.5 and a time of 0.75 s. The 1.0
  // floor stops a division by zero.
  const double progress = (offset - start) / std::max(end - start, 1.0);
  return it->start_seconds + (it->end_seconds - it->start_seconds) * progress;
}

// Searching from `cursor` keeps the chunks in order and stops them overlapping. One chunk that is
// empty after normalising, or that is not found, fails the whole stage. An empty chunk list gives
// an empty vector, which the caller treats as failure.
std::optional<std::vector<SubtitleCue>> build_exact_token_aligned_cues(const std::vector<std::string>& chunks,
                                                                       const std::vector<NormalizedSegment>& segments) {
  const std::u32string transcript = transcript_text(segments);
  if (transcript.empty()) return std::nullopt;
  std::vector<SubtitleCue> cues;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::u32string unit = alignment_text(chunks[i]);
    if (unit.empty()) return std::nullopt;
    const std::size_t at = transcript.find(unit, cursor);
    if (at == std::u32string::npos) return std::nullopt;
    const std::size_t end_offset = at + unit.size();
    const double start = time_at_alignment_start_offset(static_cast<double>(at), segments);
    const double end = time_at_alignment_end_offset(static_cast<double>(end_offset), segments);
    if (end <= start) return std::nullopt;
    cues.push_back(aligned_cue(i, start, end, chunks[i]));
    cursor = end_offset;
  }
  return cues;
}

std::optional<std::vector<SubtitleCue>> build_fuzzy_token_aligned_cues(const std::vector<std::string>& chunks,
                                                                       const std::vector<NormalizedSegment>& segments,
                                                                       double min_chunk_coverage) {
  const ScriptUnits script = script_units(chunks);
  const std::u32string transcript = transcript_text(segments);
  if (script.joined.empty() || transcript.empty()) return std::nullopt;

  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // Each script code point maps to its paired transcript code point from the matching blocks, or
  // to kNone when it is unpaired.
  std::vector<std::size_t> script_to_transcript(script.joined.size(), kNone);
  for (const MatchingBlock& block : SequenceMatcher(script.joined, transcript).get_matching_blocks())
    for (std::size_t k = 0; k < block.size; ++k) script_to_transcript[block.a + k] = block.b + k;

  std::vector<SubtitleCue> cues;
  std::size_t script_cursor = 0, previous_transcript_end = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t length = script.chunks[i].size();
    std::size_t matched = 0, span_start = kNone, span_end = 0;
    for (std::size_t offset = script_cursor; offset < script_cursor + length; ++offset) {
      const std::size_t mapped = script_to_transcript[offset];
      if (mapped == kNone) continue;
      ++matched;
      span_start = std::min(span_start, mapped);
      span_end = std::max(span_end, mapped + 1);
    }
    // A chunk of 4 code points with 2 mapped has a coverage of 0.5 and passes the default 0.45.
    // With only 1 mapped it has 0.25 and fails.
    const double coverage = static_cast<double>(matched) / static_cast<double>(std::max<std::size_t>(length, 1));
    if (coverage < min_chunk_coverage || matched == 0) return std::nullopt;
    // The start is raised to the previous chunk's end so that cues cannot overlap. If that pushes
    // it to or past the span's end, the stage fails.
    span_start = std::max(span_start, previous_transcript_end);
    if (span_end <= span_start) return std::nullopt;
    const double start = time_at_alignment_start_offset(static_cast<double>(span_start), segments);
    const double end = time_at_alignment_end_offset(static_cast<double>(span_end), segments);
    if (end <= start) return std::nullopt;
    cues.push_back(aligned_cue(i, start, end, chunks[i]));
    script_cursor += length;
    previous_transcript_end = span_end;
  }
  return cues;
}

std::optional<std::vector<SubtitleCue>> build_proportional_aligned_cues(
    const std::vector<std::string>& chunks, const std::vector<NormalizedSegment>& segments) {
  const ScriptUnits script = script_units(chunks);
  const std::u32string transcript = transcript_text(segments);
  if (script.joined.empty() || transcript.empty()) return std::nullopt;
  // A transcript of 90 code points against a script of 100 gives a ratio of 0.9. A chunk at script
  // offset 10 with length 20 then maps to transcript offsets 9 to 27. Ratios outside 0.75 to 1.35
  // are rejected.
  const double ratio = static_cast<double>(transcript.size()) / static_cast<double>(script.joined.size());
  if (ratio < 0.75 || ratio > 1.35) return std::nullopt;

  std::vector<SubtitleCue> cues;
  std::size_t script_cursor = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t length = script.chunks[i].size();
    const double start_offset = static_cast<double>(script_cursor) * ratio;
    const double end_offset = static_cast<double>(script_cursor + length) * ratio;
    // The first cue starts at the speech's first time and the last ends at its last time. Inner
    // starts snap to the start of a piece, while inner ends are interpolated.
    const double start =
        i == 0 ? segments.front().start_seconds : time_at_alignment_start_offset(start_offset, segments);
    const double end =
        i + 1 == chunks.size() ? segments.back().end_seconds : time_at_alignment_offset(end_offset, segments);
    if (end <= start) return std::nullopt;
    cues.push_back(aligned_cue(i, start, end, chunks[i]));
    script_cursor += length;
  }
  return cues;
}

std::optional<std::vector<SubtitleCue>> build_speech_aligned_cues(const std::vector<std::string>& chunks,
                                                                  const Json& speech_segments) {
  const std::vector<NormalizedSegment> segments = normalize_speech_segments(speech_segments);
  if (segments.empty()) return std::nullopt;
  // An empty cue list from a stage falls through to the next stage just as a failure does, and an
  // empty final list becomes no result.
  if (auto cues = build_exact_token_aligned_cues(chunks, segments); cues && !cues->empty()) return cues;
  if (auto cues = build_fuzzy_token_aligned_cues(chunks, segments); cues && !cues->empty()) return cues;
  auto cues = build_proportional_aligned_cues(chunks, segments);
  if (cues && cues->empty()) return std::nullopt;
  return cues;
}

}  // namespace tavirel_api::subtitles
