// The own naming-table reader: selection by name ID and language, decodings, collections, and every
// truncation that must give no result; then Debian's DejaVu and WenQuanYi files.
#include <gtest/gtest.h>

#include "host/font_test_support.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/host/font_names.hpp"

using namespace tavirel_api;
using namespace tavirel_test;

namespace {

std::optional<FontNames> names_of(const std::string& bytes) {
  TempDir dir;
  write_text(dir / "f.ttf", bytes);
  return resolve_font_names(dir / "f.ttf");
}

}  // namespace

TEST(FontNames, FamilyAndDisplayFollowLanguageOrderThenAnyLanguage) {
  // 2052 wins over 1033 whatever the table order.
  auto n = names_of(font_file({win(1, u"English"), win(1, u"中文字体", 2052)}));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "中文字体");
  // Only a Japanese record: used in the any-language pass.
  n = names_of(font_file({win(1, u"Nihongo", 1041)}));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "Nihongo");
  // Standard order: the ID 1 text serves both.
  n = names_of(font_file({win(1, u"Foo"), win(4, u"Foo Bold"), win(16, u"Foo Family")}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, FontNames("Foo", "Foo"));
  // A full name alone makes no family; a family alone is its own display name.
  EXPECT_FALSE(names_of(font_file({win(4, u"Only Full")})));
  n = names_of(font_file({win(16, u"  Noto\u3000Sans  SC\t")}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, FontNames("Noto Sans SC", "Noto Sans SC"));
}

TEST(FontNames, DecodingsAndTrimming) {
  // Macintosh Roman, language 0.
  EXPECT_EQ(decode_sfnt_name("Caf\x8E \xDB\xF0", 1, 0), "Café €\uF8FF");
  auto n = names_of(font_file({NameEntry{1, 0, 0, 1, "Mac\xA5" "Font"}}));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "Mac•Font");
  // Odd length fails UTF-16, reads as UTF-8; outer NULs go, the inner one stays.
  EXPECT_EQ(decode_sfnt_name(std::string("\0A\0B\0", 5), 3, 1), std::string("A\0B", 3));
  EXPECT_EQ(decode_sfnt_name(std::string("\0  \0", 4), 3, 1), "");
  EXPECT_EQ(decode_sfnt_name(std::string(" \0 ", 3), 3, 1), std::string("\0", 1));
  // An unpaired surrogate fails UTF-16; invalid UTF-8 falls to Latin-1.
  EXPECT_EQ(decode_sfnt_name(std::string("\xD8\x00\x00\x41", 4), 3, 1), std::string("\xC3\x98\0\0A", 5));
  EXPECT_EQ(decode_sfnt_name("\xE9t\xE9", 0, 0), "\u00E9t\u00E9");
  // A surrogate pair is one character; a byte-order mark is not white space.
  EXPECT_EQ(decode_sfnt_name(std::string("\xD8\x3D\xDE\x00", 4), 0, 3), "\U0001F600");
  EXPECT_EQ(decode_sfnt_name(std::string("\xFE\xFF\x00X", 4), 3, 1), "\uFEFFX");
  EXPECT_EQ(normalize_font_name("  Noto\u3000Sans  SC\t"), "Noto Sans SC");
  EXPECT_EQ(normalize_font_name(""), "");
}

TEST(FontNames, CollectionsAndBrokenFilesReadOnlyWhatIsThere) {
  const std::string first = name_table({win(1, u"First")});
  const std::string second = name_table({win(1, u"Second")});
  std::string ttc = "ttcf";
  put32(ttc, 0x00010000);
  put32(ttc, 2);
  const std::uint32_t a = 20;
  const std::string font_a = sfnt_at(a, first);
  put32(ttc, a);
  put32(ttc, a + static_cast<std::uint32_t>(font_a.size()));
  ttc += font_a + sfnt_at(a + static_cast<std::uint32_t>(font_a.size()), second);
  auto n = names_of(ttc);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "First");

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string ttc_no_fonts = "ttcf" + std::string(4, '\0');
  put32(ttc_no_fonts, 0);
  ttc_no_fonts += std::string(8, '\0');
  std::string ttc_short = "ttcf" + std::string(4, '\0');
  put32(ttc_short, 2);
  put32(ttc_short, 16);
  ttc_short += "abc";  // 19 bytes: the offset array is cut
  std::string ttc_at_end = "ttcf" + std::string(4, '\0');
  put32(ttc_at_end, 1);
  put32(ttc_at_end, 16);
  std::string bad_first = font_file({win(1, u"X")});
  // The first "name" record points beyond the file; a second valid one is not consulted.
  std::string two_names = std::string("\0\1\0\0", 4);
  put16(two_names, 2);
  two_names += std::string(6, '\0');
  two_names += "name";
  put32(two_names, 0);
  put32(two_names, 1000);
  put32(two_names, 10);
  two_names += "name";
  put32(two_names, 0);
  put32(two_names, 44);
  const std::string valid = name_table({win(1, u"Y")});
  put32(two_names, static_cast<std::uint32_t>(valid.size()));
  two_names += valid;
  // A name table one byte short of its records.
  std::string short_records = name_table({win(1, u"Z")});
  std::string cut_table = short_records.substr(0, 6 + 12 - 1);
  const Case cases[] = {
      {"11 bytes", std::string(11, 'x')},
      {"ttcf of 12 bytes", "ttcf" + std::string(8, '\0')},
      {"collection of 0 fonts", ttc_no_fonts},
      {"2 fonts in 19 bytes", ttc_short},
      {"first offset at the end", ttc_at_end},
      {"directory cut", bad_first.substr(0, 30)},
      {"first name record beyond the file", two_names},
      {"empty name table", sfnt_at(0, "")},
      {"name table short of its records", sfnt_at(0, cut_table)},
  };
  for (const auto& c : cases) EXPECT_FALSE(names_of(c.bytes)) << c.what;
  EXPECT_EQ(read_sfnt_name_records(cut_table).size(), 0u);
  // Any 4 first bytes are a single font.
  n = names_of(sfnt_at(0, name_table({win(1, u"Any")}), "zzzz"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "Any");
  // A string beyond the table skips only its record.
  std::string table = name_table({win(1, u"Bad"), win(1, u"Good")});
  table[6 + 10] = '\x7F';  // first record's string offset far beyond
  EXPECT_EQ(select_sfnt_name(read_sfnt_name_records(table), FAMILY_NAME_IDS, NAME_LANGUAGE_ORDER), "Good");
  // A missing file or a folder gives nothing.
  TempDir dir;
  EXPECT_FALSE(resolve_font_names(dir / "missing.ttf"));
  EXPECT_FALSE(resolve_font_names(dir.path()));
}

TEST(FontNames, DebianFonts) {
  auto n = resolve_font_names("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, FontNames("DejaVu Sans", "DejaVu Sans"));
  n = resolve_font_names("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "文泉驿微米黑");
}
