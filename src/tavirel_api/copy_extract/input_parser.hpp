#pragma once
// Reads a pasted share text (share code, caption, hashtags, short link, instructions) into its
// share link, platform, hashtags, title and copy text. No network, no files, no state; never
// fails on any text.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/models/copy_extract.hpp"

namespace tavirel_api::input_parser {

// Hosts that mark a link as Douyin's, matched as substrings of the lower-cased link.
inline constexpr std::array<std::string_view, 4> DOUYIN_DOMAINS = {"douyin.com", "v.douyin.com", "iesdouyin.com",
                                                                   "snssdk.com"};

// The whole parse: status "metadata_only", warnings "No URL found in source text" and
// "No candidate copy text found" as they apply.
CopyExtractResponse parse_share_text(std::string_view source_text);

// Runs of white space become one space; outer white space goes.
std::string normalize_spaces(std::string_view value);
// Each link (http or https in any case, up to white space or one of "，。！？!"), trailing
// ".,;，。；" removed, in order, duplicates kept.
std::vector<std::string> extract_urls(std::string_view value);
// Each whole link match (trailing punctuation included) replaced by one space.
std::string remove_urls(std::string_view value);
// "douyin" when the link names a Douyin host anywhere, else "generic".
std::string detect_platform(const std::optional<std::string>& share_url);
// Unique "#" tags in order of first appearance, outer " #，。,.!！" stripped.
std::vector<std::string> extract_hashtags(std::string_view value);
// The text without links, before its first "#", from its first CJK ideograph on; none when empty.
std::optional<std::string> extract_title(std::string_view value);
// The text from its first ideograph of U+4E00..U+9FFF on, trimmed (all of it, trimmed, without one).
std::string trim_share_prefix(std::string_view value);

}  // namespace tavirel_api::input_parser

namespace tavirel_api {
using input_parser::parse_share_text;
}  // namespace tavirel_api
