/*
 * Splits script text into cue-sized chunks, measures text in display units, and cleans cue text
 * for display. split_script_text normalises whitespace and cuts sentences after strong marks. It
 * then packs each sentence's weak-mark clauses up to the unit budget and folds short tails into
 * the chunk before them. split_semantic_timeline_text instead cuts after every mark, for
 * alignment. Lengths are measured with char_units, and clean_lines drives both strip functions.
 */
#include "tavirel_api/subtitles/text_splitting.hpp"

#include <algorithm>
#include <cmath>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitles/alignment.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitles {
namespace {

// A running left-to-right sum, as Python's sum() of floats (before 3.12) forms it, so that a
// measure lands on the same side of a budget. Adding to a running sum gives the same result as
// summing the whole text again.
class UnitSum {
 public:
  void add(std::u32string_view text) {
    for (char32_t c : text) sum_ += char_units(c);
  }
  double value() const { return sum_; }

 private:
  double sum_ = 0.0;
};

// Each whitespace run becomes one space, and leading and trailing runs vanish, because a space is
// written only before a following non-space character when output already exists: "  a   b  "
// becomes "a b".
std::u32string normalize_display(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool in_space = false;
  for (char32_t c : text) {
    if (text::is_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(U' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

// Cuts after every run of `marks` (and the closing quotes behind it). Pieces are trimmed only
// when `trim` is set; empty pieces are dropped.
std::vector<std::u32string> split_after_marks(std::u32string_view text, std::u32string_view marks, bool trim) {
  std::vector<std::u32string> pieces;
  const auto emit = [&](std::u32string_view piece) {
    if (trim) piece = text::trim(piece);
    if (!piece.empty()) pieces.emplace_back(piece);
  };
  std::size_t start = 0;
  bool boundary = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (in_set(marks, c)) {
      boundary = true;
    } else if (boundary && !in_set(TRAILING_QUOTES, c)) {
      emit(text.substr(start, i - start));
      start = i;
      boundary = false;
    }
  }
  emit(text.substr(start));
  return pieces;
}

std::vector<std::u32string> split_by_length(std::u32string_view sentence, int max_chars_per_cue) {
  // Slices count code points, not units, and a budget below 1 is treated as 1.
  const std::size_t size = static_cast<std::size_t>(std::max(max_chars_per_cue, 1));
  std::vector<std::u32string> slices;
  for (std::size_t at = 0; at < sentence.size(); at += size) slices.emplace_back(sentence.substr(at, size));
  return slices;
}

std::vector<std::u32string> split_semantic_sentence(const std::u32string& sentence, int max_chars_per_cue) {
  const double max_units = std::max(static_cast<double>(max_chars_per_cue), 1.0);
  if (text_units(sentence) <= max_units) return {sentence};

  std::vector<std::u32string> chunks;
  std::u32string current;
  UnitSum current_units;
  for (const std::u32string& clause : split_after_marks(sentence, WEAK_PUNCTUATION, false)) {
    // A clause over the budget flushes the pending chunk and is cut into fixed-length slices,
    // which may end mid-word.
    if (text_units(clause) > max_units) {
      if (!current.empty()) chunks.push_back(std::move(current));
      // The moved-from string is cleared before it is reused.
      current.clear();
      current_units = {};
      for (auto& slice : split_by_length(clause, max_chars_per_cue)) chunks.push_back(std::move(slice));
      continue;
    }
    UnitSum candidate_units = current_units;
    candidate_units.add(clause);
    // Clauses are packed greedily: with a budget of 14, clauses of 8 and 8 units cannot share a
    // chunk, so the second starts a new one. An empty pending chunk always takes the clause.
    if (!current.empty() && candidate_units.value() > max_units) {
      chunks.push_back(std::move(current));
      current = clause;
      current_units = {};
      current_units.add(clause);
    } else {
      current += clause;
      current_units = candidate_units;
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return merge_short_tail(std::move(chunks));
}

std::vector<std::string> to_utf8(const std::vector<std::u32string>& pieces) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (const auto& p : pieces) out.push_back(text::encode_utf8(p));
  return out;
}

template <class KeepChar>
std::string clean_lines(std::string_view text, KeepChar keep, bool drop_empty_lines) {
  const std::u32string decoded = text::decode_utf8(text);
  std::vector<std::u32string_view> lines = text::split_lines(decoded);
  // An empty text still yields one empty line, so the join below runs once.
  if (lines.empty()) lines.emplace_back();
  std::u32string joined;
  bool first = true;
  for (std::u32string_view line : lines) {
    std::u32string kept;
    // Each line is trimmed before filtering and again after it, so removing a mark at a line's
    // edge cannot leave a space there; the joined whole is trimmed last.
    for (char32_t c : text::trim(line))
      if (keep(c)) kept.push_back(c);
    const std::u32string_view cleaned = text::trim(kept);
    if (drop_empty_lines && cleaned.empty()) continue;
    if (!first) joined.push_back(U'\n');
    first = false;
    joined += cleaned;
  }
  return text::encode_utf8(text::trim(joined));
}

}  // namespace

double char_units(char32_t c) {
  // Whitespace counts 0.35, other ASCII 0.55 and everything else 1.0, so "你好 ab" measures 1 + 1 +
  // 0.35 + 0.55 + 0.55 = 3.45.
  if (text::is_space(c)) return 0.35;
  return c < 128 ? 0.55 : 1.0;
}

double text_units(std::u32string_view text) {
  UnitSum sum;
  sum.add(text);
  return sum.value();
}

double text_units(std::string_view text) { return text_units(text::decode_utf8(text)); }

std::string normalize_display_text(std::string_view text) {
  return text::encode_utf8(normalize_display(text::decode_utf8(text)));
}

std::vector<std::u32string> merge_short_tail(std::vector<std::u32string> chunks) {
  // A final chunk under 6 units is appended to the chunk before it with no separator: ["今天天气很好，",
  // "是吧"] becomes one chunk, since "是吧" measures 2.
  if (chunks.size() < 2 || text_units(chunks.back()) >= SHORT_TAIL_UNITS) return chunks;
  std::u32string last = std::move(chunks.back());
  chunks.pop_back();
  chunks.back() += last;
  return chunks;
}

std::vector<std::string> split_script_text(std::string_view text, int max_chars_per_cue) {
  const std::u32string normalized = normalize_display(text::decode_utf8(text));
  if (normalized.empty()) return {};
  std::vector<std::u32string> chunks;
  for (const std::u32string& sentence : split_after_marks(normalized, STRONG_PUNCTUATION, true))
    for (auto& chunk : split_semantic_sentence(sentence, max_chars_per_cue)) chunks.push_back(std::move(chunk));
  // When cutting at strong marks yields nothing, the whole normalised text is packed as a single
  // sentence.
  if (chunks.empty()) chunks = split_semantic_sentence(normalized, max_chars_per_cue);
  // Tail merging runs once per sentence inside split_semantic_sentence and again here, across
  // sentence boundaries.
  return to_utf8(merge_short_tail(std::move(chunks)));
}

std::vector<std::string> split_semantic_timeline_text(std::string_view text) {
  const std::u32string normalized = normalize_display(text::decode_utf8(text));
  std::vector<std::string> pieces;
  const auto emit = [&](std::u32string_view piece) {
    piece = text::trim(piece);
    // Pieces are trimmed, and a piece of which alignment_text leaves nothing is dropped.
    if (!piece.empty() && !alignment_text(piece).empty()) pieces.push_back(text::encode_utf8(piece));
  };
  std::size_t start = 0;
  bool boundary = false;
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    const char32_t c = normalized[i];
    if (boundary && in_set(OPENING_QUOTES, c)) {
      // The quote opens the next piece; the boundary stays, so the next character cuts again
      // and the quote ends up alone in a piece with nothing to align.
      emit(std::u32string_view(normalized).substr(start, i - start));
      start = i;
    } else if (in_set(SEMANTIC_TIMELINE_PUNCTUATION, c)) {
      boundary = true;
    } else if (boundary && !in_set(TRAILING_QUOTES, c)) {
      emit(std::u32string_view(normalized).substr(start, i - start));
      start = i;
      boundary = false;
    }
  }
  emit(std::u32string_view(normalized).substr(start));
  return pieces;
}

std::string strip_subtitle_line_end_punctuation(std::string_view text) {
  const auto keep_all = [](char32_t) { return true; };
  // Every character is kept, so only the whitespace around each line and around the whole text is
  // trimmed, and empty lines stay.
  return clean_lines(text, keep_all, false);
}

std::string strip_subtitle_display_punctuation(std::string_view text) {
  // Control characters (a NUL pasted with a script) are never shown either.
  const auto control = [](char32_t c) { return (c < 0x20 && c != U'\t') || (c >= 0x7F && c < 0xA0); };
  const auto shown = [&](char32_t c) { return !in_set(SUBTITLE_DISPLAY_PUNCTUATION, c) && !control(c); };
  return clean_lines(text, shown, true);
}

double resolve_duration(std::optional<double> duration_seconds, const std::vector<std::string>& chunks) {
  // A NaN or non-positive duration fails this test and falls through to the estimate.
  if (duration_seconds && *duration_seconds > 0) return *duration_seconds;
  std::size_t characters = 0;
  for (const auto& chunk : chunks) characters += text::length(chunk);
  const double text_estimate = static_cast<double>(characters) / 6.0;
  const double cue_estimate = 1.2 * static_cast<double>(chunks.size());
  // The estimate is the largest of characters / 6, 1.2 s per chunk and 1.2 s: 3 chunks holding 30
  // characters give max(5.0, 3.6, 1.2) = 5.0 s.
  return std::max({text_estimate, cue_estimate, 1.2});
}

}  // namespace tavirel_api::subtitles
