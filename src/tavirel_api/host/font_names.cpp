/*
 * Reads a font's family and display names by walking the sfnt layout over a ByteSource, so the
 * same code serves bytes held in memory and ranges read from an open file. first_offset finds the
 * first font's table directory, which sits inside a collection when the file starts with "ttcf".
 * find_table returns the naming table's bytes, read_sfnt_name_records decodes each record to
 * UTF-8, and names_from_records picks names by ID and language. Structural checks return none
 * instead of throwing, and resolve_font_names_from_sfnt turns FileSource's I/O errors into none.
 */
#include "tavirel_api/host/font_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

// Bytes of a font, whole in memory or read in ranges from an open file. Every caller tests the
// range against size() first.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::string read(std::uint64_t offset, std::uint64_t length) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  // Holds only a view, so the bytes must outlive the source; the public wrappers keep it a
  // temporary of one call.
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  std::string read(std::uint64_t offset, std::uint64_t length) const override {
    return std::string(data_.substr(offset, length));
  }

 private:
  std::string_view data_;
};

class FileSource final : public ByteSource {
 public:
  // Throws std::system_error when the file can't be opened or is not a regular file.
  explicit FileSource(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open");
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw_errno("stat");
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), "open");
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  // pread moves no shared file position, so any offset needs no seek and the const method changes
  // no state. Short reads continue from where they stopped until `length` bytes are in, and an
  // interrupted call (EINTR) is repeated.
  std::string read(std::uint64_t offset, std::uint64_t length) const override {
    std::string out(length, '\0');
    std::uint64_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "read");
      }
      // A zero return before `length` bytes means end of file: the file now holds fewer bytes than
      // size_ recorded at open.
      if (n == 0) throw std::system_error(EIO, std::generic_category(), "the font file shrank while read");
      done += static_cast<std::uint64_t>(n);
    }
    return out;
  }

 private:
  // Closes the descriptor itself because the destructor does not run when the constructor throws.
  [[noreturn]] void throw_errno(const char* what) {
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(e, std::generic_category(), what);
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

std::uint32_t u32_at(const ByteSource& src, std::uint64_t offset) { return read_u32(src.read(offset, 4), 0); }
std::uint16_t u16_at(const ByteSource& src, std::uint64_t offset) { return read_u16(src.read(offset, 2), 0); }

// A plain font has its directory at offset 0. A collection has its font count at 8 and one 32-bit
// offset per font from 12, and only the first is used. Example: count 2 needs n >= 12 + 4 * 2 =
// 20, and the offset read at byte 12 must point inside the file.
std::optional<std::uint64_t> first_offset(const ByteSource& src) {
  const std::uint64_t n = src.size();
  if (n < 12) return std::nullopt;
  if (src.read(0, 4) != "ttcf") return 0;
  if (n < 16) return std::nullopt;
  const std::uint64_t count = u32_at(src, 8);
  if (count < 1 || n < 12 + 4 * count) return std::nullopt;
  const std::uint64_t offset = u32_at(src, 12);
  if (offset >= n) return std::nullopt;
  return offset;
}

// The table count sits at +4, and 16-byte records follow at +12 with the tag, a checksum, an
// absolute offset at +8 and a length at +12. Example: 3 tables give a 48-byte directory, fetched
// in one read. Only the first record with the tag counts: if its range runs past the file, the
// result is none even when a later record has the same tag.
std::optional<std::string> find_table(const ByteSource& src, std::uint64_t sfnt_offset, std::string_view tag) {
  const std::uint64_t n = src.size();
  if (n < sfnt_offset + 12) return std::nullopt;
  const std::uint64_t count = u16_at(src, sfnt_offset + 4);
  const std::uint64_t records = sfnt_offset + 12;
  if (n < records + 16 * count) return std::nullopt;
  const std::string directory = src.read(records, 16 * count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string_view record = std::string_view(directory).substr(16 * i, 16);
    if (record.substr(0, 4) != tag) continue;
    const std::uint64_t offset = read_u32(record, 8);
    const std::uint64_t length = read_u32(record, 12);
    if (offset + length > n) return std::nullopt;
    return src.read(offset, length);
  }
  return std::nullopt;
}

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Odd lengths and unpaired surrogates give none, so decode_sfnt_name falls through to its next
// decoder. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra i += 2
// skips the low unit just consumed.
std::optional<std::u32string> decode_utf16be(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u32string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = read_u16(bytes, i);
    if (is_low_surrogate(unit)) return std::nullopt;
    if (!is_high_surrogate(unit)) {
      out.push_back(unit);
      continue;
    }
    if (i + 4 > bytes.size()) return std::nullopt;
    const char32_t low = read_u16(bytes, i + 2);
    if (!is_low_surrogate(low)) return std::nullopt;
    out.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    i += 2;
  }
  return out;
}

std::optional<std::u32string> decode_utf8_strict(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return text::decode_utf8(bytes);
}

// Apple's Roman character set, bytes 0x80 to 0xFF.
constexpr char16_t MAC_ROMAN_HIGH[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Never fails: bytes below 0x80 stay ASCII, and the rest index the 128-entry table at b - 0x80.
std::u32string decode_mac_roman(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) out.push_back(b < 0x80 ? char32_t{b} : char32_t{MAC_ROMAN_HIGH[b - 0x80]});
  return out;
}

std::u32string decode_latin1(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) out.push_back(b);
  return out;
}

bool contains(std::span<const std::uint16_t> ids, std::uint16_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Within one language the first matching record in table order wins, not the lowest name ID.
// Without a family there are no names, and an empty display name falls back to the family.
std::optional<FontNames> names_from_records(const std::vector<SfntNameRecord>& records) {
  const std::string family = normalize_font_name(select_sfnt_name(records, FAMILY_NAME_IDS, NAME_LANGUAGE_ORDER));
  if (family.empty()) return std::nullopt;
  std::string display = normalize_font_name(select_sfnt_name(records, DISPLAY_NAME_IDS, NAME_LANGUAGE_ORDER));
  if (display.empty()) display = family;
  return FontNames{family, display};
}

}  // namespace

// No bounds check: the caller must ensure offset + 2 <= data.size(), or offset + 4 for read_u32.
// Bytes go through unsigned char, so values of 0x80 and above don't sign-extend.
std::uint16_t read_u16(std::string_view data, std::uint64_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t read_u32(std::string_view data, std::uint64_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::optional<std::uint64_t> first_sfnt_offset(std::string_view data) { return first_offset(MemorySource(data)); }

std::optional<std::string> find_sfnt_table(std::string_view data, std::uint64_t sfnt_offset, std::string_view tag) {
  return find_table(MemorySource(data), sfnt_offset, tag);
}

// Count at 2 and storage offset at 4, then 12-byte records from 6: platform, encoding, language,
// name ID, length, and an offset relative to the storage. Example: storage 100, offset 20 and
// length 30 need at least 150 bytes; otherwise only that record is skipped, and one that decodes
// to empty is skipped too.
std::vector<SfntNameRecord> read_sfnt_name_records(std::string_view table) {
  std::vector<SfntNameRecord> records;
  if (table.size() < 6) return records;
  const std::uint64_t count = read_u16(table, 2);
  const std::uint64_t storage = read_u16(table, 4);
  if (table.size() < 6 + 12 * count) return records;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = 6 + 12 * i;
    const std::uint16_t platform_id = read_u16(table, at);
    const std::uint16_t encoding_id = read_u16(table, at + 2);
    const std::uint16_t language_id = read_u16(table, at + 4);
    const std::uint16_t name_id = read_u16(table, at + 6);
    const std::uint64_t length = read_u16(table, at + 8);
    const std::uint64_t start = storage + read_u16(table, at + 10);
    if (start + length > table.size()) continue;
    std::string value = decode_sfnt_name(table.substr(start, length), platform_id, encoding_id);
    if (!value.empty()) records.push_back({name_id, language_id, std::move(value)});
  }
  return records;
}

std::string select_sfnt_name(const std::vector<SfntNameRecord>& records, std::span<const std::uint16_t> name_ids,
                             std::span<const std::uint16_t> languages) {
  for (std::uint16_t language : languages)
    for (const auto& record : records)
      if (contains(name_ids, record.name_id) && record.language_id == language) return record.value;
  for (const auto& record : records)
    if (contains(name_ids, record.name_id)) return record.value;
  return {};
}

std::string decode_sfnt_name(std::string_view value, std::uint16_t platform_id, std::uint16_t /*encoding_id*/) {
  // The encoding ID is not trusted: legacy CJK records are tried as UTF-16 first all the same.
  std::optional<std::u32string> decoded;
  // Macintosh records are always read as Mac Roman, which cannot fail. Other platforms try
  // UTF-16BE, then strict UTF-8, then Latin-1, which always succeeds, so *decoded is always set.
  if (platform_id == 1) decoded = decode_mac_roman(value);
  if (!decoded) decoded = decode_utf16be(value);
  if (!decoded) decoded = decode_utf8_strict(value);
  if (!decoded) decoded = decode_latin1(value);
  std::u32string_view text = *decoded;
  while (!text.empty() && text.front() == U'\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == U'\0') text.remove_suffix(1);
  // NULs are stripped only at the ends before trimming; NULs inside the name are kept.
  return text::encode_utf8(text::trim(text));
}

// pending_space is set only once out holds a character, and a trailing run never emits its space.
// Example: "  Noto \t Sans " becomes "Noto Sans".
std::string normalize_font_name(std::string_view value) {
  const std::u32string cps = text::decode_utf8(value);
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : cps) {
    if (text::is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  return text::encode_utf8(out);
}

// Only std::system_error is caught. src closes the file when it leaves the block, before the table
// is parsed from memory.
std::optional<FontNames> resolve_font_names_from_sfnt(const std::filesystem::path& path) {
  std::optional<std::string> table;
  try {
    const FileSource src(path);
    const auto offset = first_offset(src);
    if (!offset) return std::nullopt;
    table = find_table(src, *offset, "name");
  } catch (const std::system_error&) {
    return std::nullopt;  // missing, no access, a folder
  }
  if (!table) return std::nullopt;
  return names_from_records(read_sfnt_name_records(*table));
}

std::optional<FontNames> resolve_font_names(const std::filesystem::path& path) {
  return resolve_font_names_from_sfnt(path);
}

}  // namespace tavirel_api
