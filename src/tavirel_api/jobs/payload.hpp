#pragma once
// Job files: members of a stored request by name (with a clear error naming one that must be
// there), and the writers of the job's text and JSON files.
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

// Writes a job file whole and atomically: UTF-8, no byte-order mark, no line end after it.
void write_text_file(const std::filesystem::path& path, std::string_view text);
// Two-space indented JSON, as every document of a job is written.
void write_document(const std::filesystem::path& path, const Json& document);

}  // namespace tavirel_api::payload
