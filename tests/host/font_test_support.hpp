#pragma once
// Font files built byte by byte: a table directory with a naming table of chosen records.
#include <cstdint>
#include <string>
#include <vector>

namespace tavirel_test {

struct NameEntry {
  std::uint16_t platform = 3, encoding = 1, language = 1033, name_id = 1;
  std::string bytes;  // the stored string, already encoded
};

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

// UTF-16BE of an ASCII or BMP UTF-8 text.
inline std::string utf16be(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) put16(out, c);
  return out;
}

inline std::string name_table(const std::vector<NameEntry>& entries) {
  std::string records, storage;
  for (const auto& e : entries) {
    put16(records, e.platform);
    put16(records, e.encoding);
    put16(records, e.language);
    put16(records, e.name_id);
    put16(records, static_cast<std::uint32_t>(e.bytes.size()));
    put16(records, static_cast<std::uint32_t>(storage.size()));
    storage += e.bytes;
  }
  std::string table;
  put16(table, 0);
  put16(table, static_cast<std::uint32_t>(entries.size()));
  put16(table, static_cast<std::uint32_t>(6 + records.size()));
  return table + records + storage;
}

// A single font at `base` in the file: the directory then its tables ("head" filler, "name").
inline std::string sfnt_at(std::uint32_t base, const std::string& name, std::string version = std::string("\0\1\0\0", 4)) {
  const std::string head(54, '\x11');
  std::string dir = version;
  put16(dir, 2);
  put16(dir, 0);
  put16(dir, 0);
  put16(dir, 0);
  const std::uint32_t tables = base + 12 + 32;
  dir += "head";
  put32(dir, 0);
  put32(dir, tables);
  put32(dir, static_cast<std::uint32_t>(head.size()));
  dir += "name";
  put32(dir, 0);
  put32(dir, tables + static_cast<std::uint32_t>(head.size()));
  put32(dir, static_cast<std::uint32_t>(name.size()));
  return dir + head + name;
}

inline std::string font_file(const std::vector<NameEntry>& entries) { return sfnt_at(0, name_table(entries)); }

// A windows-platform record of an ASCII text.
inline NameEntry win(std::uint16_t name_id, const std::u16string& text, std::uint16_t language = 1033) {
  return NameEntry{3, 1, language, name_id, utf16be(text)};
}

}  // namespace tavirel_test
