#pragma once
// Reading a job document ("job.json") the way its stages do: nested members by name, values
// taken as text or as truth values, and a clear error naming a member that must be there.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::payload {

// The member at the end of `keys` (through nested objects), or null when any step is missing
// or not an object.
const Json* find(const Json& document, std::initializer_list<std::string_view> keys);
// The same, or JobPayloadKeyError naming the dotted member.
const Json& require(const Json& document, std::initializer_list<std::string_view> keys);

// A value written out as text: a string as it is, true/false/null as "True"/"False"/"None",
// numbers in their shortest form, anything else as compact JSON.
std::string text(const Json& value);
// False for null, false, zero and empty texts, lists and objects; true for everything else.
bool truthy(const Json& value);
// The member's truth value, or `fallback` when it is absent.
bool flag(const Json& document, std::initializer_list<std::string_view> keys, bool fallback);
// The member as text, or `fallback` when it is absent.
std::string text_or(const Json& document, std::initializer_list<std::string_view> keys, std::string fallback);

// Writes a job file whole and atomically: UTF-8, no byte-order mark, no line end after it.
void write_text_file(const std::filesystem::path& path, std::string_view text);
// Two-space indented JSON, as every document of a job is written.
void write_document(const std::filesystem::path& path, const Json& document);

}  // namespace tavirel_api::payload
