#pragma once
// Family and display names of TrueType/OpenType fonts and collections, read from the font
// file's own naming table. No font library: the file is read in ranges (header, table
// directory, naming table), never whole, so a 50 MB collection costs a few kilobytes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavirel_api {

// (family, display name); the family is never empty.
using FontNames = std::pair<std::string, std::string>;
// From a font file's path to its names, or none.
using FontNameResolver = std::function<std::optional<FontNames>(const std::filesystem::path&)>;

struct SfntNameRecord {
  std::uint16_t name_id = 0;
  std::uint16_t language_id = 0;
  std::string value;  // decoded, trimmed, never empty
};

// 1 font family, 16 typographic family; 4 (full name) also counts for the display name.
inline constexpr std::uint16_t FAMILY_NAME_IDS[] = {1, 16};
inline constexpr std::uint16_t DISPLAY_NAME_IDS[] = {1, 4, 16};
// Chinese (PRC), English (US), then Macintosh English / Unicode-platform records.
inline constexpr std::uint16_t NAME_LANGUAGE_ORDER[] = {2052, 1033, 0};

// The names of a font file (the first font of a collection); none when they can't be read.
std::optional<FontNames> resolve_font_names(const std::filesystem::path& path);
// The same from the own reader alone (there is no other).
std::optional<FontNames> resolve_font_names_from_sfnt(const std::filesystem::path& path);

// Pieces of the reader over bytes held in memory.
std::uint16_t read_u16(std::string_view data, std::uint64_t offset);
std::uint32_t read_u32(std::string_view data, std::uint64_t offset);
// Offset of the (first) font's table directory, or none.
std::optional<std::uint64_t> first_sfnt_offset(std::string_view data);
// The bytes of the first table tagged `tag`, or none.
std::optional<std::string> find_sfnt_table(std::string_view data, std::uint64_t sfnt_offset, std::string_view tag);
std::vector<SfntNameRecord> read_sfnt_name_records(std::string_view name_table);
// The first record of `name_ids` in the first language of `languages` that has one, else the first
// of `name_ids` in any language; empty when none matches.
std::string select_sfnt_name(const std::vector<SfntNameRecord>& records, std::span<const std::uint16_t> name_ids,
                             std::span<const std::uint16_t> languages);
std::string decode_sfnt_name(std::string_view value, std::uint16_t platform_id, std::uint16_t encoding_id);

// Runs of white space (the ideographic space included) become one space; ends trimmed.
std::string normalize_font_name(std::string_view value);

}  // namespace tavirel_api
