#pragma once
// The Douyin adapter: the video identifier (aweme id) of a Douyin link.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavirel_api {

// Query names that carry the identifier, in the order they are tried.
inline constexpr std::array<std::string_view, 3> AWEME_QUERY_KEYS = {"aweme_id", "modal_id", "item_id"};
// Searched in the raw path in this order; group 1 is the identifier.
inline constexpr std::array<std::string_view, 3> AWEME_PATH_PATTERNS = {R"(/video/(\d+))", R"(/note/(\d+))",
                                                                       R"(/share/video/(\d+))"};

// The first non-empty value of a query key above (decoded, not checked to be digits), else the
// digits of the first path pattern that matches; none otherwise. A link the URL splitter
// rejects has no identifier. Never fails.
std::optional<std::string> extract_aweme_id(const std::optional<std::string>& url);

}  // namespace tavirel_api
