#pragma once
// Reading the keys of a runner request the way both voice runners read them.
#include <filesystem>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::runners {

// A required path key: missing -> KeyError; not a text -> TypeError.
std::filesystem::path path_value(const Json& request, std::string_view key);
// "params": missing, null or empty gives {}; a non-empty value that is not an object fails.
Json params_value(const Json& request);
// An optional text key: missing, null or empty gives "", anything else its text form.
std::string optional_text(const Json& request, std::string_view key);
// Creates a folder with its parents (no error when it exists); OS errors in the interpreter's wording.
void make_folders(const std::filesystem::path& folder);

}  // namespace tavirel_api::runners
