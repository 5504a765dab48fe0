#pragma once
// Request and report files passed between the server and a runner: UTF-8 JSON, a leading
// byte-order mark accepted on reading; reports two-space indented, non-ASCII unescaped.
#include <filesystem>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::runners {

// A request file is a few kilobytes; anything past this is not one.
inline constexpr std::uintmax_t kMaxRequestBytes = 16u << 20;

// Reads and parses a JSON file; throws RunnerError (the OS error, "JSONDecodeError", or a size error).
Json read_json_document(const std::filesystem::path& path);
// The same, and the top level must be an object ("Request JSON must be an object").
Json load_request_json(const std::filesystem::path& path);
// Writes the report whole, replacing an existing file; a reader never sees half of it, and a
// failed write leaves no report behind.
void write_report(const std::filesystem::path& path, const Json& report);

}  // namespace tavirel_api::runners
