#pragma once
// JSON value type and the readers/writers every file and answer goes through.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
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
// No white space at all, non-ASCII escaped as \uXXXX: a canonical text to hash.
std::string dump_ascii_compact(const Json& value);

// Parses text, accepting a leading UTF-8 byte-order mark. Throws nlohmann::json::parse_error.
Json parse_json(std::string_view text);
// Deepest nesting accepted from outside text: deeper documents would make the recursive
// writers and copies run out of stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;
// Parses text strictly (a leading byte-order mark aside); none when it is not one JSON value or
// nests deeper than `max_depth`.
std::optional<Json> try_parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// Reads and parses a file (BOM tolerated). Throws std::runtime_error when unreadable.
Json read_json_file(const std::filesystem::path& path);
// Writes the indented form (plus a trailing newline) atomically.
void write_json_file(const std::filesystem::path& path, const Json& value);

// Values read from documents written by Python peers, taken the way Python takes them.
// Truth: null, false, 0, 0.0, "" and empty lists and objects are false.
bool json_truthy(const Json& value);
// Text form: a string as it is, True/False, None, integers in decimal, floats in their shortest
// form ("1.0"); lists and objects in compact JSON.
std::string json_text(const Json& value);
// float(): numbers as they are, true/false as 1.0/0.0, numeric text by its value ("nan" and
// "inf" included); none for anything else.
std::optional<double> json_to_float(const Json& value);
// int(): integers as they are, floats truncated toward zero, true/false as 1/0, text holding a
// whole decimal number; none for anything else (and for floats out of range).
std::optional<std::int64_t> json_to_int(const Json& value);

}  // namespace tavirel_api
