/*
 * Declares the release version string as a compile-time constant.
 */
#pragma once
#include <string_view>

namespace tavirel_api {
inline constexpr std::string_view VERSION = "0.1.0";
}
