#pragma once
// JSON value type and the readers/writers every file and answer goes through.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavirel_api {

// Key order is part of every file and answer, so one ordered type is used everywhere.
using Json = nlohmann::ordered_json;

// Compact form for HTTP bodies: "," and ":" separators, non-ASCII written as UTF-8.
std::string dump_compact(const Json& value);
// Two-space indented UTF-8, as every JSON file of the system is written.
std::string dump_indented(const Json& value);
// The classic form: ", " and ": " separators with non-ASCII escaped as \uXXXX.
std::string dump_classic(const Json& value);

// Parses text, accepting a leading UTF-8 byte-order mark. Throws nlohmann::json::parse_error.
Json parse_json(std::string_view text);
// Reads and parses a file (BOM tolerated). Throws std::runtime_error when unreadable.
Json read_json_file(const std::filesystem::path& path);
// Writes the indented form (plus a trailing newline) atomically.
void write_json_file(const std::filesystem::path& path, const Json& value);

// False for null, false, 0, 0.0, "", [] and {}; true for everything else (the text "false" too),
// as files written for and by the model environments count presence.
bool is_truthy(const Json& value);

}  // namespace tavirel_api
