#pragma once
// JSON value type and the readers/writers every file and answer goes through.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/core/indexed_map.hpp"

namespace tavirel_api {

// Key order is part of every file and answer, so one ordered type is used everywhere; its
// objects find their members through an index once they grow (core/indexed_map.hpp).
using Json = nlohmann::basic_json<IndexedOrderedMap>;

// The deepest nesting of arrays and objects a request body or foreign file may have. Deeper text
// is refused before anything recurses over it.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;
// Documents the server wrote itself embed accepted values a few levels down, so they get room.
inline constexpr std::size_t MAX_STORED_JSON_DEPTH = MAX_JSON_DEPTH + 64;

// The writers never recurse, whatever the nesting. Floats come out in their shortest round-trip
// form, NaN and infinities as null, invalid UTF-8 as U+FFFD.
// Compact form for HTTP bodies: "," and ":" separators, non-ASCII written as UTF-8.
std::string dump_compact(const Json& value);
// Two-space indented UTF-8, as every JSON file of the system is written.
std::string dump_indented(const Json& value);
// One line with ", " and ": " separators and non-ASCII written as UTF-8, as database columns hold it.
std::string dump_one_line(const Json& value);
// The classic form: ", " and ": " separators with non-ASCII escaped as \uXXXX.
std::string dump_classic(const Json& value);
// No white space at all, non-ASCII escaped as \uXXXX: a canonical text to hash.
std::string dump_ascii_compact(const Json& value);

// Parses text, accepting a leading UTF-8 byte-order mark. Nesting deeper than `max_depth` is a
// parse error at the bracket that goes too deep; a number too large for a double reads as an
// infinity, for the record checks to refuse. Throws nlohmann::json::parse_error.
Json parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);
// The same, but none instead of an error when the text is not one JSON value.
std::optional<Json> try_parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);
// Reads and parses a file the server wrote (BOM tolerated, MAX_STORED_JSON_DEPTH). Throws
// std::runtime_error when unreadable, nlohmann::json::parse_error when not JSON.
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
