/*
 * Splits subtitle cues that overflow a fixed single line into pieces that fit, and times each
 * piece. apply_one_line_overflow_segmentation takes the line capacity in text units from the
 * subtitle style and layout. It then runs every cue text through split_one_line_overflow_text: a
 * text that fits is kept whole; otherwise word tokens are packed greedily and rebalanced, and any
 * piece still too long is cut by characters. allocate_cue_parts divides the cue's span among the
 * pieces by text units, and the whole list is renumbered.
 */
#include "tavirel_api/final_video/one_line_overflow.hpp"

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/core/word_segmentation.hpp"
#include "tavirel_api/final_video/loose_values.hpp"
#include "tavirel_api/final_video/one_line_punctuation.hpp"
#include "tavirel_api/final_video/subtitle_style.hpp"
#include "tavirel_api/subtitles/text_splitting.hpp"

namespace tavirel_api::final_video {
namespace {

bool in_set(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

double units(std::string_view value) { return subtitles::text_units(value); }

std::vector<std::string> without_empty(std::vector<std::string> pieces) {
  std::erase_if(pieces, [](const std::string& piece) { return piece.empty(); });
  return pieces;
}

// The Part's sharing: each piece but the last gets its weighted share, at least the minimum
// (capped at the cue's end); `minimum` 0 shares by weight alone.
std::vector<SubtitleCue> share_cue_time(const SubtitleCue& cue, const std::vector<std::string>& parts,
                                        double minimum) {
  // Reversed times count as zero length, so no piece receives a negative share.
  const double duration = cue.end_seconds - cue.start_seconds > 0.0 ? cue.end_seconds - cue.start_seconds : 0.0;
  std::vector<double> weights;
  double total = 0.0;
  for (const std::string& part : parts) {
    const double weight = units(part);
    // Each weight is at least 1, so a piece with almost no units still gets some time and `total`
    // is positive whenever there is a part.
    weights.push_back(weight > 1.0 ? weight : 1.0);
    total += weights.back();
  }
  std::vector<SubtitleCue> result;
  double cursor = cue.start_seconds;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    double end = cue.end_seconds;
    // The last piece always ends at the cue's end and absorbs whatever the earlier shares and
    // raised minimums left. Example: a 2 s cue with pieces of 1 and 20 units gives the first
    // 2*1/21 ≈ 0.095 s, which is raised to 0.35 s; the second runs from 0.35 to 2.0.
    if (k + 1 < parts.size()) {
      end = cursor + duration * weights[k] / total;
      if (end - cursor < minimum) {
        const double raised = cursor + minimum;
        end = raised < cue.end_seconds ? raised : cue.end_seconds;
      }
    }
    // Indexes count from 1 within this cue only; the caller renumbers the full list. Stored times
    // are rounded to milliseconds, but `cursor` keeps the unrounded value.
    result.push_back({static_cast<int>(result.size()) + 1, round_to(cursor, 3), round_to(end, 3),
                      text::trim(parts[k]), std::nullopt});
    cursor = end;
  }
  return result;
}

}  // namespace

double one_line_safe_units(const Json& inputs, int width) {
  const Json* subtitle = object_member(inputs, "subtitle");
  const Json empty = Json::object();
  const Json& settings = subtitle ? *subtitle : empty;
  const Json* style_value = member(settings, "style");
  const Json* layout_value = member(settings, "layout");
  const SubtitleStyle line_style = style(style_value ? *style_value : Json());
  const SubtitleLayout line_layout = layout(layout_value ? *layout_value : Json());
  // A font size below 1 is treated as 1, so the division can neither be by zero nor flip the sign.
  const double size = static_cast<double>(line_style.size_px > 1 ? line_style.size_px : 1);
  const double capacity = static_cast<double>(width) * line_layout.safe_width_ratio / size;
  return capacity > 1.0 ? capacity : 1.0;
}

std::pair<std::vector<SubtitleCue>, std::optional<std::string>> apply_one_line_overflow_segmentation(
    const Json& inputs, const std::vector<SubtitleCue>& cues, int width) {
  if (!uses_fixed_one_line_subtitle_layout(inputs)) return {cues, std::nullopt};
  const double capacity = one_line_safe_units(inputs, width);
  std::vector<SubtitleCue> output;
  bool changed = false;
  for (const SubtitleCue& cue : cues) {
    const std::vector<std::string> pieces = split_one_line_overflow_text(cue.text, capacity);
    if (pieces.size() <= 1) {
      output.push_back(cue);
      continue;
    }
    for (SubtitleCue& part : allocate_cue_parts(cue, pieces)) output.push_back(std::move(part));
    changed = true;
  }
  // When no cue split, the input is returned with no label, so callers can tell that no overflow
  // work happened.
  if (!changed) return {cues, std::nullopt};
  return {renumber_cues(output), "overflow"};
}

std::vector<std::string> split_one_line_overflow_text(std::string_view value, double safe_units) {
  const std::string normalized = subtitles::normalize_display_text(value);
  if (normalized.empty()) return {};
  // Text that already fits stays a single piece, and the caller then keeps the original cue
  // object.
  if (units(normalized) <= safe_units) return {normalized};
  const std::vector<std::string> pieces = split_overflow_tokens(normalized, safe_units);
  bool all_fit = true;
  for (const std::string& piece : pieces) all_fit = all_fit && units(piece) <= safe_units;
  if (all_fit) return pieces;
  // Only pieces still over capacity, such as a single word longer than the line, are cut by
  // characters; pieces that fit keep their word boundaries.
  std::vector<std::string> repaired;
  for (const std::string& piece : pieces) {
    if (units(piece) <= safe_units) {
      repaired.push_back(piece);
      continue;
    }
    for (std::string& part : split_overflow_by_char_units(piece, safe_units)) repaired.push_back(std::move(part));
  }
  return without_empty(std::move(repaired));
}

std::vector<std::string> split_overflow_tokens(std::string_view value, double safe_units) {
  std::vector<std::string> tokens;
  // Tokens made only of white space are dropped; the remaining tokens keep their own spacing, so
  // joining them restores the text.
  for (std::string& token : jieba_cut(value))
    if (!text::trim(token).empty()) tokens.push_back(std::move(token));
  // Segmentation that yields no real tokens falls back to packing by characters.
  if (tokens.empty()) return split_overflow_by_char_units(value, safe_units);
  std::vector<std::string> pieces;
  std::string current;
  for (const std::string& token : tokens) {
    std::string candidate = current + token;
    // The first token of a piece is always accepted even when it alone exceeds the capacity, so
    // packing always moves forward; split_one_line_overflow_text then cuts such pieces by
    // characters.
    if (!current.empty() && units(candidate) > safe_units) {
      pieces.push_back(current);
      current = token;
    } else {
      current = std::move(candidate);
    }
  }
  if (!current.empty()) pieces.push_back(current);
  return rebalance_overflow_parts(std::move(pieces), safe_units);
}

std::vector<std::string> rebalance_overflow_parts(std::vector<std::string> parts, double safe_units) {
  parts = without_empty(std::move(parts));
  std::size_t index = 1;
  while (index < parts.size()) {
    const std::u32string piece = text::decode_utf8(parts[index]);
    // A piece that opens with a character from UNFRIENDLY_LINE_STARTS hands that one character to
    // the end of the previous piece, but only if the previous piece still fits afterwards.
    if (!piece.empty() && in_set(UNFRIENDLY_LINE_STARTS, piece.front())) {
      const std::string moved = text::encode_utf8(piece.substr(0, 1));
      if (units(parts[index - 1] + moved) <= safe_units) {
        parts[index - 1] += moved;
        parts[index] = text::encode_utf8(piece.substr(1));
        // A piece that was only that character is erased and `index` is not advanced, so the next
        // piece is checked against the grown previous piece.
        if (parts[index].empty()) {
          parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(index));
          continue;
        }
      }
    }
    ++index;
  }
  return without_empty(std::move(parts));
}

std::vector<std::string> split_overflow_by_char_units(std::string_view value, double safe_units) {
  std::vector<std::string> pieces;
  std::u32string current;
  for (const char32_t c : text::decode_utf8(value)) {
    std::u32string candidate = current + c;
    // The first character of a piece is always taken, so a single character wider than the
    // capacity becomes its own piece.
    if (!current.empty() && subtitles::text_units(candidate) > safe_units) {
      pieces.push_back(text::encode_utf8(current));
      current.assign(1, c);
    } else {
      current = std::move(candidate);
    }
  }
  if (!current.empty()) pieces.push_back(text::encode_utf8(current));
  return pieces;
}

std::vector<SubtitleCue> allocate_cue_parts(const SubtitleCue& cue, const std::vector<std::string>& parts) {
  // Example: a 0.6 s cue with three 1-unit pieces. The first share (0.2 s) is raised to 0.35 s;
  // the second is raised to 0.70 s but capped at 0.6 s; the third is left with 0.6 to 0.6. The cue
  // is then reshared by weight alone, 0.2 s each.
  std::vector<SubtitleCue> shared = share_cue_time(cue, parts, ONE_LINE_OVERFLOW_MIN_CUE_SECONDS);
  // The minimum can push the earlier pieces to (or past) the cue's end; the last piece would then
  // have no time, and a piece without time is never shown.
  if (!shared.empty() && !(shared.back().end_seconds > shared.back().start_seconds))
    return share_cue_time(cue, parts, 0.0);
  return shared;
}

}  // namespace tavirel_api::final_video
