/*
 * Turns one cue's text into display phrases. segment_cue_phrases normalises the white space and
 * picks a mode, and both cutting modes share the cascade in cut_text: punctuation pieces first,
 * jieba words when punctuation gives a single piece, and a halving by length when jieba does too.
 * Piece and word lists then go through balance_pieces, which glues neighbours greedily. Nothing is
 * kept between calls.
 */
#include "tavirel_api/subtitle_scenes/subtitle_segmentation.hpp"

#include <algorithm>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/core/word_segmentation.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitle_scenes {
namespace {

// In phrase_first mode, a text of at most this many code points comes back whole and is never cut.
constexpr std::size_t WHOLE_PHRASE_MAX_CHARS = 4;
// balance_pieces returns lists of up to this many pieces as they are, with no gluing or halving.
constexpr std::size_t UNMERGED_MAX_PIECES = 2;
// A piece joins the current phrase only while the joined length stays within this; a single longer
// piece still stands alone.
constexpr std::size_t MERGED_PHRASE_MAX_CHARS = 14;
constexpr std::size_t LENGTH_FALLBACK_MAX_CHARS = 12;

// Sentence ends, pauses and separators that end a piece (and are dropped with the quotes).
constexpr std::u32string_view EXTRA_BREAK_PUNCTUATION = U"，,、：:;；";

bool is_piece_break(char32_t cp) {
  return subtitles::OPENING_QUOTES.find(cp) != std::u32string_view::npos ||
         subtitles::TRAILING_QUOTES.find(cp) != std::u32string_view::npos ||
         subtitles::STRONG_PUNCTUATION.find(cp) != std::u32string_view::npos ||
         EXTRA_BREAK_PUNCTUATION.find(cp) != std::u32string_view::npos;
}

std::u32string trimmed(std::u32string_view s) { return std::u32string(text::trim(s)); }

std::string utf8(std::u32string_view s) { return text::encode_utf8(s); }

// The two halves of a text cut at max(1, length / 2).
std::pair<std::u32string_view, std::u32string_view> halves(std::u32string_view s) {
  // The max keeps a one-code-point text as (text, "") rather than ("", text). Seven code points
  // cut at 3, giving 3 and 4; an empty text gives two empties because the min caps the cut at the
  // size.
  const std::size_t midpoint = std::max<std::size_t>(1, s.size() / 2);
  const std::size_t cut = std::min(midpoint, s.size());
  return {s.substr(0, cut), s.substr(cut)};
}

// jieba's words, each trimmed, the blank ones left out.
std::vector<std::string> word_tokens(std::string_view text) {
  std::vector<std::string> words;
  for (const std::string& token : jieba_cut(text)) {
    std::string word = text::trim(token);
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

std::vector<std::string> cut_text(std::string_view text) {
  std::vector<std::string> parts = split_by_punctuation(text);
  // Two or more punctuation pieces are enough. A text that jieba reads as one word ends in the
  // length fallback.
  if (parts.size() > 1) return balance_pieces(parts);
  std::vector<std::string> words = word_tokens(text);
  if (words.size() > 1) return balance_pieces(words);
  return fallback_by_length(text);
}

}  // namespace

std::string normalize_phrase_text(const Json& text) {
  // A blank is written only between kept characters, so leading and trailing runs vanish: '  a \t
  // b ' gives 'a b'.
  const std::string raw = json_truthy(text) ? json_text(text) : std::string();
  std::u32string out;
  bool in_space = false;
  for (char32_t cp : text::decode_utf8(raw)) {
    if (text::is_space(cp)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(U' ');
    in_space = false;
    out.push_back(cp);
  }
  return utf8(out);
}

std::vector<std::string> segment_cue_phrases(const Json& text, const Json& mode) {
  const std::string normalized = normalize_phrase_text(text);
  if (normalized.empty()) return {};
  // A mode that is not text, or that names neither mode, leaves the normalised text as the only
  // phrase.
  if (mode.is_string()) {
    const auto& name = mode.get_ref<const std::string&>();
    if (name == PHRASE_FIRST_MODE) return phrase_first_segments(normalized);
    if (name == BALANCED_SPLIT_MODE) return balanced_split_segments(normalized);
  }
  return {normalized};
}

std::vector<std::string> phrase_first_segments(std::string_view text) {
  if (text::length(text) <= WHOLE_PHRASE_MAX_CHARS) return {std::string(text)};
  return cut_text(text);
}

std::vector<std::string> balanced_split_segments(std::string_view text) { return cut_text(text); }

std::vector<std::string> split_by_punctuation(std::string_view text) {
  std::vector<std::string> pieces;
  std::u32string current;
  auto flush = [&] {
    const std::u32string piece = trimmed(current);
    if (!piece.empty()) pieces.push_back(utf8(piece));
    current.clear();
  };
  for (char32_t cp : text::decode_utf8(text)) {
    // The break character is dropped, and back-to-back breaks leave an empty piece that flush
    // skips.
    if (is_piece_break(cp)) {
      flush();
    } else {
      current.push_back(cp);
    }
  }
  flush();
  return pieces;
}

std::vector<std::string> balance_pieces(const std::vector<std::string>& parts) {
  std::vector<std::u32string> cleaned;
  for (const std::string& part : parts) {
    std::u32string piece = trimmed(text::decode_utf8(part));
    if (!piece.empty()) cleaned.push_back(std::move(piece));
  }
  if (cleaned.size() <= UNMERGED_MAX_PIECES) {
    std::vector<std::string> out;
    for (const auto& piece : cleaned) out.push_back(utf8(piece));
    return out;
  }
  std::vector<std::u32string> merged;
  std::u32string current;
  for (const auto& piece : cleaned) {
    // Pieces are joined with nothing between them.
    std::u32string candidate = current.empty() ? piece : current + piece;
    // For pieces of 5, 6 and 7 code points: 5+6=11 fits, 11+7=18 exceeds 14, so the phrases are 11
    // and 7.
    if (!current.empty() && candidate.size() > MERGED_PHRASE_MAX_CHARS) {
      merged.push_back(std::move(current));
      current = piece;
    } else {
      current = std::move(candidate);
    }
  }
  if (!current.empty()) merged.push_back(std::move(current));
  // For example, three 3-code-point pieces glue to 9 and come back as halves of 4 and 5.
  if (merged.size() == 1) {
    // Everything fitted into one phrase: show it as two halves instead.
    const auto [left, right] = halves(merged.front());
    return {utf8(left), utf8(right)};
  }
  std::vector<std::string> out;
  for (const auto& phrase : merged) out.push_back(utf8(phrase));
  return out;
}

std::vector<std::string> fallback_by_length(std::string_view text) {
  const std::u32string chars = text::decode_utf8(text);
  if (chars.size() <= LENGTH_FALLBACK_MAX_CHARS) return {std::string(text)};
  const auto [left_half, right_half] = halves(chars);
  const std::u32string left = trimmed(left_half);
  const std::u32string right = trimmed(right_half);
  // Trimming can leave the right half blank, and then only the left half is returned.
  if (right.empty()) return {utf8(left)};
  return {utf8(left), utf8(right)};
}

}  // namespace tavirel_api::subtitle_scenes
