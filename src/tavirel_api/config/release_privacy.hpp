#pragma once
// Release privacy: texts shown to users name no outside engine, technology or internal folder.
// Callers decide (by the release_privacy setting) whether to pass their output through here.
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

// The text with the ordered replacement table applied; absent or empty gives "".
std::string sanitize_release_text(const std::optional<std::string>& value);
// Every text anywhere in the value sanitized; keys, numbers, booleans and null unchanged.
Json sanitize_release_value(const Json& value);
// A runtime status report (as its JSON form) made public: every text sanitized, then the
// service address, names and log path replaced and "duix" removed from check keys and details.
Json sanitize_duix_runtime_status_json(const Json& status);

}  // namespace tavirel_api
