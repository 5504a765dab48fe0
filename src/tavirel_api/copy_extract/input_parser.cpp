/*
 * Parses pasted share text into a metadata-only copy result: it collapses white space, pulls out
 * links, detects the platform from the first link, collects hashtags and takes a title from the
 * text before the first '#'. Each entry point first makes its input valid UTF-8 so the Unicode
 * patterns can run. parse_share_text drives the others.
 */
#include "tavirel_api/copy_extract/input_parser.hpp"

#include <algorithm>
#include <unordered_set>

#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api::input_parser {
namespace {

// White space as Python's str.isspace has it (PCRE2's \s misses U+001C..U+001F and U+0085).
#define TAVIREL_WS "\\t\\n\\x0b\\f\\r\\x1c-\\x1f \\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}"

const Regex& url_re() {
  static const Regex re("https?://[^" TAVIREL_WS "，。！？!]+", /*caseless=*/true);
  return re;
}
const Regex& hashtag_re() {
  // White space may sit between '#' and the word, and the word ends at the next '#' or space, so
  // "# 美食#家常" gives "美食" and "家常".
  static const Regex re("#[" TAVIREL_WS "]*([^#" TAVIREL_WS "]+)");
  return re;
}
const Regex& space_run_re() {
  static const Regex re("[" TAVIREL_WS "]+");
  return re;
}
#undef TAVIREL_WS

bool is_han(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

// Removes the code points of `chars` from both ends (no other white space).
std::string strip_chars(std::string_view value, std::u32string_view chars) {
  std::u32string cps = text::decode_utf8(value);
  auto in_set = [&](char32_t cp) { return chars.find(cp) != std::u32string_view::npos; };
  std::size_t first = 0, last = cps.size();
  while (first < last && in_set(cps[first])) ++first;
  while (last > first && in_set(cps[last - 1])) --last;
  return text::encode_utf8(std::u32string_view(cps).substr(first, last - first));
}

// Outside text may hold broken UTF-8; the patterns need valid text.
std::string valid_text(std::string_view value) {
  return text::is_valid_utf8(value) ? std::string(value) : text::sanitize_utf8(value);
}

}  // namespace

std::string normalize_spaces(std::string_view value) {
  return text::trim(space_run_re().replace_all(valid_text(value), " "));
}

std::vector<std::string> extract_urls(std::string_view value) {
  const std::string subject = valid_text(value);
  std::vector<std::string> urls;
  static constexpr std::u32string_view TRAILING = U".,;，。；";
  for (const auto& match : url_re().find_all(subject)) {
    // Trailing ".,;，。；" go, repeatedly from the right.
    std::u32string cps = text::decode_utf8(match.group(0));
    while (!cps.empty() && TRAILING.find(cps.back()) != std::u32string_view::npos) cps.pop_back();
    urls.push_back(text::encode_utf8(cps));
  }
  return urls;
}

std::string remove_urls(std::string_view value) { return url_re().replace_all(valid_text(value), " "); }

std::string detect_platform(const std::optional<std::string>& share_url) {
  if (!share_url || share_url->empty()) return "generic";
  const std::string lowered = text::lower(valid_text(*share_url));
  for (std::string_view domain : DOUYIN_DOMAINS)
    if (lowered.find(domain) != std::string::npos) return "douyin";
  return "generic";
}

std::vector<std::string> extract_hashtags(std::string_view value) {
  const std::string subject = valid_text(value);
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen;
  for (const auto& match : hashtag_re().find_all(subject)) {
    std::string tag = strip_chars(match.group(1), U" #，。,.!！");
    // Tags are compared after stripping, so "#美食" and "#美食!" count once.
    if (tag.empty() || !seen.insert(tag).second) continue;
    tags.push_back(std::move(tag));
  }
  return tags;
}

std::string trim_share_prefix(std::string_view value) {
  const std::string subject = valid_text(value);
  std::size_t pos = 0;
  while (pos < subject.size()) {
    const auto byte = static_cast<unsigned char>(subject[pos]);
    // Length from the lead byte alone holds because valid_text made the string valid UTF-8; only
    // three-byte sequences can encode U+4E00..U+9FFF.
    const std::size_t len = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    if (len == 3) {
      const std::u32string cp = text::decode_utf8(std::string_view(subject).substr(pos, 3));
      // Everything before the first Han character is dropped; text without one comes back only
      // trimmed.
      if (cp.size() == 1 && is_han(cp[0])) return text::trim(std::string_view(subject).substr(pos));
    }
    pos += len;
  }
  return text::trim(subject);
}

std::optional<std::string> extract_title(std::string_view value) {
  const std::string without_urls = remove_urls(value);
  // Without a '#', find gives npos and substr keeps the whole string.
  const std::string_view before_hashtag = std::string_view(without_urls).substr(0, without_urls.find('#'));
  // "abc 今天吃面！ #美食" becomes "abc 今天吃面！ ", then "今天吃面！", then "今天吃面".
  std::string title = strip_chars(trim_share_prefix(before_hashtag), U" ：:，。,.!！");
  if (title.empty()) return std::nullopt;
  return title;
}

CopyExtractResponse parse_share_text(std::string_view source_text) {
  const std::string normalized = normalize_spaces(source_text);
  const std::vector<std::string> urls = extract_urls(normalized);

  CopyExtractResponse result;
  result.source_text = text::trim(valid_text(source_text));
  if (!urls.empty()) result.share_url = urls.front();
  result.source_platform =
      detect_platform(result.share_url) == "douyin" ? CopyResultPlatform::douyin : CopyResultPlatform::generic;
  result.hashtags = extract_hashtags(normalized);
  result.title = extract_title(normalized);
  // Without a title the link-free text stands in, so "#美食" alone still yields "#美食".
  result.extracted_text = result.title ? *result.title : text::trim(remove_urls(normalized));
  result.status = CopyExtractStatus::metadata_only;
  // A blank source gets both warnings.
  if (!result.share_url) result.warnings.emplace_back("No URL found in source text");
  if (result.extracted_text.empty()) result.warnings.emplace_back("No candidate copy text found");
  return result;
}

}  // namespace tavirel_api::input_parser
