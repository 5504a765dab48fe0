#pragma once
// How every file of a project folder is read and written.
#include <filesystem>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::projects {

// Reads the file as strict UTF-8 JSON: a leading byte-order mark or an invalid byte makes it
// invalid. Throws std::runtime_error when the file can't be read and ProjectFileError when its
// text is not valid JSON.
Json read_json(const std::filesystem::path& path);

// Two-space indented UTF-8, no byte-order mark and no line end after the closing bracket.
// Creates the parent folder and replaces the file atomically, so a reader never sees half of it.
void write_json(const std::filesystem::path& path, const Json& value);

}  // namespace tavirel_api::projects
