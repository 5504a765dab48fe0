#pragma once
// SHA-256 digests of byte strings.
#include <string>
#include <string_view>

namespace tavirel_api {

// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace tavirel_api
