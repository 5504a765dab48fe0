// Prompt preparation and target-text chunking of the CosyVoice3 runner. Lengths count code points.
#include <algorithm>
#include <cmath>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/runners/corventa.hpp"

namespace tavirel_api::runners::corventa {
namespace {

// This runner's own split marks, unlike the IndexTTS2 runner's sets.
constexpr std::u32string_view kStrong = U"。！？!?；;…";
// Fallback marks, tried only when the strong marks offer no cut far enough into the text.
constexpr std::u32string_view kWeak = U"，,";
// A chunk ending with this mark is joined to the chunk after it by repair32.
constexpr char32_t kEnumerationComma = U'、';

// Strips text::is_space characters from both ends; an all-space input gives an empty string.
std::u32string trim32(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && text::is_space(s[b])) ++b;
  while (e > b && text::is_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

// Scans only the first max_chars + 1 code points and returns the last position of any mark there,
// so the mark stays with the left part. Example: "ab。cd，ef" with max_chars 5 gives the window
// "ab。cd，", so strong marks alone give 2 and strong plus weak give 5. The ellipsis check reads
// `chunk`, not `window`, so a pair straddling the window's end can move the cut to max_chars + 1.
std::int64_t natural_split_index32(std::u32string_view chunk, std::size_t max_chars, std::u32string_view marks) {
  const std::u32string_view window = chunk.substr(0, std::min(chunk.size(), max_chars + 1));
  std::int64_t split_at = -1;
  for (char32_t mark : marks) {
    const std::size_t at = window.rfind(mark);
    if (at != std::u32string_view::npos) split_at = std::max<std::int64_t>(split_at, static_cast<std::int64_t>(at));
  }
  // Never cut between the two halves of a double ellipsis.
  if (split_at >= 0 && chunk.substr(static_cast<std::size_t>(split_at), 2) == U"……") return split_at + 1;
  return split_at;
}

// Repeatedly cuts `remaining` until it fits. It tries strong marks first, then weak marks, then a
// hard cut. Each part is trimmed and empty parts are dropped, and the last remainder becomes the
// final part.
std::vector<std::u32string> split_by_length32(const std::u32string& chunk, std::size_t max_chars) {
  if (chunk.size() <= max_chars) return {chunk};
  // A mark closer to the start than this is ignored, so parts are not tiny. Example: max_chars 60
  // gives a threshold of 30, and max_chars 20 gives 12.
  const auto threshold = static_cast<std::int64_t>(std::max<std::size_t>(12, max_chars / 2));
  std::vector<std::u32string> parts;
  std::u32string remaining = chunk;
  while (remaining.size() > max_chars) {
    std::int64_t split_at = natural_split_index32(remaining, max_chars, kStrong);
    if (split_at < threshold) split_at = natural_split_index32(remaining, max_chars, kWeak);
    // Hard cut: split_at max_chars - 1 makes a cut of exactly max_chars code points.
    if (split_at < threshold) split_at = static_cast<std::int64_t>(max_chars) - 1;
    const auto cut = static_cast<std::size_t>(split_at + 1);
    std::u32string part = trim32(std::u32string_view(remaining).substr(0, cut));
    if (!part.empty()) parts.push_back(std::move(part));
    // The min keeps the substring start within `remaining`.
    remaining = trim32(std::u32string_view(remaining).substr(std::min(cut, remaining.size())));
  }
  if (!remaining.empty()) parts.push_back(std::move(remaining));
  return parts;
}

// When a chunk ends with the enumeration comma and another chunk follows, the two are concatenated
// and re-split by length, and the following chunk is consumed. Example: ["A、", "B"] becomes
// split_by_length32("A、B"). The joined result is not checked again against the chunk after it.
std::vector<std::u32string> repair32(const std::vector<std::u32string>& chunks, std::size_t max_chars) {
  std::vector<std::u32string> out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!chunks[i].empty() && chunks[i].back() == kEnumerationComma && i + 1 < chunks.size()) {
      for (auto& part : split_by_length32(chunks[i] + chunks[i + 1], max_chars)) out.push_back(std::move(part));
      ++i;
      continue;
    }
    out.push_back(chunks[i]);
  }
  return out;
}

// Converts back to UTF-8, so the public functions take and return UTF-8 while all length
// arithmetic is on code points.
std::vector<std::string> encode_all(const std::vector<std::u32string>& parts) {
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.push_back(text::encode_utf8(p));
  return out;
}

std::vector<std::u32string> decode_all(const std::vector<std::string>& parts) {
  std::vector<std::u32string> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.push_back(text::decode_utf8(p));
  return out;
}

}  // namespace

// The prefix is added only when the end-of-prompt marker is absent; text already containing it
// anywhere is returned unchanged.
std::string prompt_text_for_cosyvoice3(const std::string& prompt_text) {
  if (prompt_text.find(END_OF_PROMPT) != std::string::npos) return prompt_text;
  return std::string(PROMPT_PREFIX) + prompt_text;
}

// Unchanged text when the frontend is off or the model has no text_normalize.
std::string normalize_prompt_text(CosyVoice3Model& cosyvoice, const std::string& prompt_text, bool text_frontend) {
  if (!text_frontend || !cosyvoice.has_text_normalize()) return prompt_text;
  return cosyvoice.text_normalize(prompt_text);
}

// Without a usable frontend, the whole text is a single piece. The pieces are then merged with the
// default minimum, derived from the prompt, and the default maximum.
std::vector<std::string> synthesis_text_chunks(CosyVoice3Model& cosyvoice, const std::string& text,
                                               const std::string& prompt_text, bool text_frontend) {
  std::vector<std::string> pieces;
  if (text_frontend && cosyvoice.has_text_normalize())
    pieces = cosyvoice.text_normalize_split(text);
  else
    pieces = {text};
  return merge_short_synthesis_chunks(pieces, prompt_text);
}

// Both arguments are decoded, so each punctuation mark is one code point and the index counts code
// points, not bytes.
std::int64_t natural_split_index(const std::string& chunk, std::size_t max_chars, std::string_view punctuation) {
  return natural_split_index32(text::decode_utf8(chunk), max_chars, text::decode_utf8(punctuation));
}

// A chunk that already fits comes back exactly as given, untrimmed; longer chunks come back as
// trimmed parts.
std::vector<std::string> split_synthesis_chunk_by_length(const std::string& chunk, std::size_t max_chars) {
  const std::u32string c = text::decode_utf8(chunk);
  if (c.size() <= max_chars) return {chunk};
  return encode_all(split_by_length32(c, max_chars));
}

std::vector<std::string> repair_bad_synthesis_chunk_boundaries(const std::vector<std::string>& chunks, std::size_t max_chars) {
  return encode_all(repair32(decode_all(chunks), max_chars));
}

// Trims the pieces and drops empty ones. Short pieces are glued to their neighbours, then every
// result is split to the maximum and enumeration-comma boundaries are repaired. A single surviving
// piece skips merging.
std::vector<std::string> merge_short_synthesis_chunks(const std::vector<std::string>& chunks, const std::string& prompt_text,
                                                      std::optional<std::size_t> min_chunk_chars, std::size_t max_chunk_chars) {
  std::vector<std::u32string> cleaned;
  for (const auto& chunk : chunks) {
    std::u32string t = trim32(text::decode_utf8(chunk));
    if (!t.empty()) cleaned.push_back(std::move(t));
  }
  if (cleaned.empty()) return {};
  if (cleaned.size() == 1) return encode_all(split_by_length32(cleaned.front(), max_chunk_chars));

  std::size_t min_chars = min_chunk_chars.value_or(0);
  if (min_chars == 0) {
    // Default minimum: max(20, ceil(prompt code points / 2)). Example: a 50-character prompt gives
    // 25, and a 30-character prompt gives 20.
    const auto half = static_cast<std::size_t>(std::ceil(static_cast<double>(text::length(prompt_text)) * 0.5));
    min_chars = std::max<std::size_t>(20, half);
  }
  // Maximum checks during merging apply only when the minimum exceeds twice the maximum, and the
  // minimum is then capped at the maximum. Example: max 60 and min 121 give a minimum of 60.
  const bool enforce_max = min_chars > 2 * max_chunk_chars;
  if (enforce_max) min_chars = std::min(min_chars, max_chunk_chars);

  std::vector<std::u32string> merged;
  std::u32string pending;
  auto flush_pending = [&] {
    if (!pending.empty()) merged.push_back(std::move(pending));
    pending.clear();
  };
  for (auto& piece : cleaned) {
    if (enforce_max && pending.size() + piece.size() > max_chunk_chars) flush_pending();
    if (enforce_max && piece.size() > max_chunk_chars) {
      flush_pending();
      for (auto& part : split_by_length32(piece, max_chunk_chars)) merged.push_back(std::move(part));
      continue;
    }
    // A short piece joins the pending text if there is any, starts the pending text if nothing is
    // merged yet, or is appended to the last merged chunk. Under enforce_max it starts new pending
    // text instead when appending would pass the maximum.
    if (piece.size() < min_chars) {
      if (!pending.empty())
        pending += piece;
      else if (merged.empty())
        pending = piece;
      else if (enforce_max && merged.back().size() + piece.size() > max_chunk_chars)
        pending = piece;
      else
        merged.back() += piece;
      continue;
    }
    // Pending short pieces are prefixed to the next piece that meets the minimum.
    std::u32string combined = pending + piece;
    pending.clear();
    if (enforce_max) {
      for (auto& part : split_by_length32(combined, max_chunk_chars)) merged.push_back(std::move(part));
    } else {
      merged.push_back(std::move(combined));
    }
  }
  // A trailing short remainder is appended to the last chunk, or stands alone if nothing is merged
  // or appending would pass an enforced maximum.
  if (!pending.empty()) {
    if (merged.empty() || (enforce_max && merged.back().size() + pending.size() > max_chunk_chars))
      merged.push_back(std::move(pending));
    else
      merged.back() += pending;
  }
  // This final pass splits any chunk over the maximum even when enforce_max is false.
  std::vector<std::u32string> parts;
  for (const auto& chunk : merged)
    for (auto& part : split_by_length32(chunk, max_chunk_chars)) parts.push_back(std::move(part));
  return encode_all(repair32(parts, max_chunk_chars));
}

}  // namespace tavirel_api::runners::corventa
