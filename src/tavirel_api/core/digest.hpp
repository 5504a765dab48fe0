#pragma once
// Message digests.
#include <string>
#include <string_view>

namespace tavirel_api {

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace tavirel_api
