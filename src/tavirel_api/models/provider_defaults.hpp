#pragma once
// Where the AI providers are reached when nothing else is configured: the settings' defaults and
// those of the provider settings pages.
#include <array>
#include <string_view>

namespace tavirel_api {

inline constexpr std::string_view DEFAULT_BAILIAN_BASE_URL = "https://dashscope.aliyuncs.com/api/v1";
inline constexpr std::string_view DEFAULT_DEEPSEEK_BASE_URL = "https://api.deepseek.com";
inline constexpr std::string_view DEFAULT_DEEPSEEK_MODEL = "deepseek-v4-flash";
// The cloud AI service: primary endpoint, then fallback.
inline constexpr std::array<std::string_view, 2> DEFAULT_TAVIREL_AI_SERVER_URLS{"https://ai.tavirel.com",
                                                                                "https://ai-fallback.tavirel.com"};

}  // namespace tavirel_api
