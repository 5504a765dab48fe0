#pragma once
// Media types by file extension: one table for stored asset types and for file answers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavirel_api {

// The media type of a lower-case extension with its dot (".mp4"), when the table knows it.
std::optional<std::string_view> media_type_of_extension(std::string_view extension);

// The Content-Type of a file sent as an answer: its media type by extension (text types marked
// UTF-8), else "application/octet-stream".
std::string file_content_type(const std::filesystem::path& path);

}  // namespace tavirel_api
