/*
 * Transforms cue lists for the plan builders and the subtitle stage. It renumbers cues, parts
 * overlapping neighbours, merges too-short cues into an adjacent cue and joins their text. Each
 * transform returns a new vector numbered from 1 in list order.
 */
#include "tavirel_api/subtitles/cues.hpp"

#include <algorithm>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitles/text_splitting.hpp"

namespace tavirel_api::subtitles {
namespace {

// Position of the first cue at or after `from` that is short and may not stay so.
std::optional<std::size_t> first_short_cue(const std::vector<SubtitleCue>& cues, std::size_t from,
                                           double min_duration_seconds) {
  for (std::size_t i = from; i < cues.size(); ++i) {
    const SubtitleCue& cue = cues[i];
    if (cue.end_seconds - cue.start_seconds < min_duration_seconds && !should_keep_short_subtitle_cue(cue)) return i;
  }
  return std::nullopt;
}

}  // namespace

// Copies only times and text; the index is rebuilt from each cue's position.
std::vector<SubtitleCue> renumber_subtitle_cues(const std::vector<SubtitleCue>& cues) {
  std::vector<SubtitleCue> out;
  out.reserve(cues.size());
  for (const SubtitleCue& cue : cues)
    out.push_back({static_cast<int>(out.size() + 1), cue.start_seconds, cue.end_seconds, cue.text, std::nullopt});
  return out;
}

// Drops cues without positive length. An input of fewer than two cues is only renumbered, so a
// lone short cue survives.
std::vector<SubtitleCue> normalize_subtitle_cue_boundaries(const std::vector<SubtitleCue>& cues) {
  std::vector<SubtitleCue> kept;
  for (const SubtitleCue& cue : cues)
    if (cue.end_seconds > cue.start_seconds) kept.push_back(cue);
  if (cues.size() < 2) return renumber_subtitle_cues(kept);

  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    SubtitleCue& left = kept[i];
    SubtitleCue& right = kept[i + 1];
    // Only overlaps are handled; gaps stay. Pairs are walked in order, so a cue's new start feeds
    // the next comparison.
    if (left.end_seconds <= right.start_seconds) continue;
    const double lower = left.start_seconds + MIN_SUBTITLE_BOUNDARY_CUE_SECONDS;
    const double upper = right.end_seconds - MIN_SUBTITLE_BOUNDARY_CUE_SECONDS;
    if (lower > upper) continue;  // too short to part: the overlap stays
    // Example with a minimum of at most 1.75 s: left 0–2 and right 1.5–4 give middle 1.75, inside
    // the bounds, so both cues meet at 1.75.
    const double middle = (left.end_seconds + right.start_seconds) / 2;
    const double boundary = round_to(std::min(std::max(middle, lower), upper), 3);
    left.end_seconds = boundary;
    right.start_seconds = boundary;
  }
  // Cues left shorter than the minimum after parting are removed here.
  std::vector<SubtitleCue> long_enough;
  for (const SubtitleCue& cue : kept)
    if (cue.end_seconds - cue.start_seconds >= MIN_SUBTITLE_BOUNDARY_CUE_SECONDS) long_enough.push_back(cue);
  return renumber_subtitle_cues(long_enough);
}

// A short cue is kept only if it lasts at least min_keep_duration_seconds, has enough text units
// and ends in strong or weak punctuation.
bool should_keep_short_subtitle_cue(const SubtitleCue& cue, double min_keep_duration_seconds, double min_keep_units) {
  if (cue.end_seconds - cue.start_seconds < min_keep_duration_seconds) return false;
  const std::u32string trimmed = text::decode_utf8(text::trim(cue.text));
  if (text_units(trimmed) < min_keep_units || trimmed.empty()) return false;
  return in_set(STRONG_PUNCTUATION, trimmed.back()) || in_set(WEAK_PUNCTUATION, trimmed.back());
}

std::string join_subtitle_text(std::string_view left_text, std::string_view right_text) {
  const std::string left = strip_subtitle_line_end_punctuation(left_text);
  const std::string right = strip_subtitle_line_end_punctuation(right_text);
  if (left.empty()) return right;
  if (right.empty()) return left;
  // Only the bytes at the seam matter: an ASCII character is one byte below 0x80.
  const bool ascii_seam =
      static_cast<unsigned char>(left.back()) < 0x80 && static_cast<unsigned char>(right.front()) < 0x80;
  return ascii_seam ? left + " " + right : left + right;
}

bool ends_with_strong_punctuation(std::string_view text) {
  const std::u32string trimmed = text::decode_utf8(text::trim_right(text));
  return !trimmed.empty() && in_set(STRONG_PUNCTUATION, trimmed.back());
}

// Each merge joins a short cue with its previous neighbour. It joins the next cue instead when the
// short cue is first, or when the previous cue ends in strong punctuation and a next cue exists. A
// short last cue always joins the previous one.
std::vector<SubtitleCue> merge_short_duration_cues(const std::vector<SubtitleCue>& cues, double min_duration_seconds) {
  if (cues.size() < 2) return cues;
  std::vector<SubtitleCue> working = cues;
  // Cues before a merge point are unchanged and were not selected, so the next search starts
  // at the merged cue rather than at the first one.
  std::size_t from = 0;
  while (working.size() > 1) {
    const std::optional<std::size_t> short_index = first_short_cue(working, from, min_duration_seconds);
    if (!short_index) break;
    std::size_t left = *short_index;
    if (left > 0 && !(ends_with_strong_punctuation(working[left - 1].text) && left + 1 < working.size())) --left;
    SubtitleCue& merged = working[left];
    const SubtitleCue& right = working[left + 1];
    merged = {merged.index, merged.start_seconds, right.end_seconds, join_subtitle_text(merged.text, right.text),
              std::nullopt};
    // The right cue's text and end now live in the merged cue.
    working.erase(working.begin() + static_cast<std::ptrdiff_t>(left) + 1);
    // The merged cue is checked again, since it may still be short.
    from = left;
  }
  return renumber_subtitle_cues(working);
}

}  // namespace tavirel_api::subtitles
