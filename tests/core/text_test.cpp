/*
 * Checks the UTF-8 text helpers: trimming with a fixed Unicode white-space set, code-point
 * lengths, slices with negative and clamped indices, and conversion between byte and code-point
 * offsets. It also covers decoding with one U+FFFD per maximal invalid subpart, case mapping and
 * folding, character classes, display width and plain substring replacement. Indices count code
 * points unless they are byte offsets.
 */
#include <gtest/gtest.h>

#include "tavirel_api/core/text.hpp"

namespace text = tavirel_api::text;

namespace {

TEST(Text, TrimRemovesTheFullUnicodeWhiteSpaceSetAndKeepsInnerSpaces) {
  struct Case {
    std::string in, both, left, right;
  };
  // Each case gives the input and then the results of trim, trim_left and trim_right; 0x1C and
  // U+0085 count as white space.
  const Case cases[] = {
      {"\u3000\u00a0 a  b\x1c\u0085", "a  b", "a  b\x1c\u0085", "\u3000\u00a0 a  b"},
      {"\t\n\v\f\r\x1f x \u2028\u2029\u202f\u205f\u1680\u2000\u200a", "x", "x \u2028\u2029\u202f\u205f\u1680\u2000\u200a",
       "\t\n\v\f\r\x1f x"},
      // Zero-width space, byte-order mark and Mongolian vowel separator are not white space.
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {"\ufeff x", "\ufeff x", "\ufeff x", "\ufeff x"},
      {"\u180e", "\u180e", "\u180e", "\u180e"},
      {" \u3000 ", "", "", ""},
      {"", "", "", ""},
      // Bytes that are not UTF-8 stay, also right before white space at either end.
      {"\x80\u3000 x \xe3\x80\u3000", "\x80\u3000 x \xe3\x80", "\x80\u3000 x \xe3\x80\u3000",
       "\x80\u3000 x \xe3\x80"},
      {" \xe3\x80\x80\x80 ", "\x80", "\x80 ", " \xe3\x80\x80\x80"},
      {"\xa0 ", "\xa0", "\xa0 ", "\xa0"},
  };
  // In " \xe3\x80\x80\x80 ", the first three bytes form U+3000 and are trimmed, while the lone
  // \x80 stays. A lone byte 0xA0 is not U+00A0, so it stays too.
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.both) << c.in;
    EXPECT_EQ(text::trim_left(c.in), c.left) << c.in;
    EXPECT_EQ(text::trim_right(c.in), c.right) << c.in;
  }
  EXPECT_TRUE(text::is_blank("\u00a0\u3000\n"));
  EXPECT_FALSE(text::is_blank("\u200b"));
}

TEST(Text, IsSpaceMatchesTheWhiteSpaceSetExactly) {
  const char32_t members[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680,
                              0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : members) EXPECT_TRUE(text::is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  // The range 0x2000..0x200A holds eleven values where the list names three, so 21 - 3 + 11 = 29.
  std::size_t count = 0;
  for (char32_t cp = 0; cp < 0x11000; ++cp) count += text::is_space(cp) ? 1 : 0;
  EXPECT_EQ(count, 29u);  // the members above with U+2000..U+200A written out in full
  for (char32_t cp : {0x08, 0x7F, 0x180E, 0x200B, 0x2060, 0xFEFF}) EXPECT_FALSE(text::is_space(cp));
}

TEST(Text, LengthsAndSlicesCountCodePoints) {
  // The two ideographs take three bytes each, the emoji four and "abc" three, giving 13 bytes and
  // 6 code points.
  const std::string s = "中文😀abc";
  EXPECT_EQ(s.size(), 13u);
  EXPECT_EQ(text::length(s), 6u);
  struct Case {
    std::int64_t start, end;
    std::string expected;
  };
  // Negative indices count back from the length 6, and out-of-range ones clamp. So -4..-1 becomes
  // 2..5 and gives "😀ab", and 1..100 ends at 6. A start at or after the end, as in 5..2 or 3..-3,
  // gives empty text.
  const Case cases[] = {
      {0, 2, "中文"},   {-4, -1, "😀ab"}, {1, 100, "文😀abc"}, {5, 2, ""},   {-100, 2, "中文"},
      {2, 3, "😀"},     {6, 9, ""},       {-1, 6, "c"},         {3, -3, ""}, {0, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::slice(s, c.start, c.end), c.expected) << c.start << ":" << c.end;
  EXPECT_EQ(text::slice_from(s, -3), "abc");
  EXPECT_EQ(text::slice_from(s, 2), "😀abc");
  // byte_offset of 2 is 6, after two three-byte ideographs, and of 3 is 10, after the emoji;
  // indices past the end give the size, and cp_index maps byte 10 back to 3.
  EXPECT_EQ(text::byte_offset(s, 2), 6u);
  EXPECT_EQ(text::byte_offset(s, 3), 10u);
  EXPECT_EQ(text::byte_offset(s, 99), s.size());
  EXPECT_EQ(text::cp_index(s, 10), 3u);
  EXPECT_EQ(text::cp_index(s, s.size()), 6u);
  // tail_text keeps the last n code points; an n at or over the length gives the whole text.
  EXPECT_EQ(text::tail_text(s, 4), "😀abc");
  EXPECT_EQ(text::tail_text(s, 6), s);
  EXPECT_EQ(text::tail_text(s, 0), "");
}

TEST(Text, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  const std::u32string R = U"\uFFFD";
  struct Case {
    std::string bytes;
    std::u32string decoded;
  };
  // In F0 28 8C BC, 28 cannot continue F0, so F0 alone becomes one U+FFFD, "(" stays, and the two
  // stray continuation bytes become one each.
  const Case cases[] = {
      {"\xE4\xB8", R},                            // truncated three-byte sequence
      {"\xE4\xB8" "a", R + U"a"},
      {"\xF0\x28\x8C\xBC", R + U"(" + R + R},     // bad second byte
      {"\xED\xA0\x80", R + R + R},                // encoded surrogate
      {"\xC0\xAF", R + R},                        // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},        // above U+10FFFF
      {"\xE0\x80", R + R},
      {"a\xFF" "b", U"a" + R + U"b"},
      {"\xF0\x9F\x98", R},
      {"\xEF\xBF\xBD", R},                        // a real U+FFFD is kept
      {"中😀", U"中😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::decode_utf8(c.bytes), c.decoded) << c.bytes;
    EXPECT_EQ(text::sanitize_utf8(c.bytes), text::encode_utf8(c.decoded));
    EXPECT_EQ(text::length(c.bytes), c.decoded.size());
    std::u32string walked;
    // next_code_point must advance at least one byte per step and rebuild the same decoding, so
    // walking never stalls on bad bytes.
    for (std::size_t at = 0; at < c.bytes.size();) {
      const text::CodePointStep step = text::next_code_point(c.bytes, at);
      ASSERT_GE(step.length, 1u);
      walked += step.code_point;
      at += step.length;
    }
    EXPECT_EQ(walked, c.decoded) << c.bytes;
  }
  EXPECT_TRUE(text::is_valid_utf8("中文😀\xEF\xBF\xBD"));
  EXPECT_FALSE(text::is_valid_utf8("ok\xE4\xB8"));
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));
}

TEST(Text, CaseMappingCoversNonAsciiLetters) {
  EXPECT_EQ(text::lower("ÄBC"), "äbc");
  EXPECT_EQ(text::upper("äbc"), "ÄBC");
  EXPECT_EQ(text::lower("ΑΒΓ Ж 中"), "αβγ ж 中");
  EXPECT_EQ(text::lower("MiXeD 123"), "mixed 123");
  EXPECT_EQ(text::ascii_lower("ÄBC"), "Äbc");
}

TEST(Text, CharacterClassesAndWidth) {
  struct Case {
    char32_t cp;
    bool alpha, digit, alnum, cjk;
    int width;
  };
  // U+0663 and superscript two count as digits, underscore is not alphanumeric, and the combining
  // accent has width 0. The full-width letter and the ideographic full stop have width 2.
  const Case cases[] = {
      {U'a', true, false, true, false, 1},      {U'7', false, true, true, false, 1},
      {U'_', false, false, false, false, 1},    {U'中', true, false, true, true, 2},
      {U'\u3400', true, false, true, true, 2},  {U'\U00020000', true, false, true, true, 2},
      {U'\u0663', false, true, true, false, 1}, {U'\u00b2', false, true, true, false, 1},
      {U'\u00e9', true, false, true, false, 1}, {U'\u0301', false, false, false, false, 0},
      {U'😀', false, false, false, false, 2},   {U'Ａ', true, false, true, false, 2},
      {U'\u3002', false, false, false, false, 2},
  };
  for (const auto& c : cases) {
    const auto hex = static_cast<unsigned>(c.cp);
    EXPECT_EQ(text::is_alpha(c.cp), c.alpha) << std::hex << hex;
    EXPECT_EQ(text::is_digit(c.cp), c.digit) << std::hex << hex;
    EXPECT_EQ(text::is_alnum(c.cp), c.alnum) << std::hex << hex;
    EXPECT_EQ(text::is_cjk(c.cp), c.cjk) << std::hex << hex;
    EXPECT_EQ(text::width(c.cp), c.width) << std::hex << hex;
  }
  // Ideograph 2, a 1, emoji 2, e 1 and combining accent 0 add up to 6.
  EXPECT_EQ(text::width(std::string_view("中a😀e\u0301")), 6u);
}

TEST(Text, ReplaceAllAndAffixes) {
  EXPECT_EQ(text::replace_all("a：b：c", "：", ":"), "a:b:c");
  // Replacement runs non-overlapping from the left, so "aaa" gives "ba"; an empty pattern leaves
  // the text unchanged.
  EXPECT_EQ(text::replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(text::replace_all("abc", "", "x"), "abc");
  EXPECT_TRUE(text::starts_with("中文", "中"));
  EXPECT_TRUE(text::ends_with("中文", "文"));
}

TEST(Text, CaseFoldingMakesCaseVariantsEqual) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A.MP3", "a.mp3"}, {"Straße", "strasse"}, {"ΣΟΦΟΣ", "σοφοσ"}, {"σοφος", "σοφοσ"},
      {"ﬁle", "file"},    {"İ", "i\xcc\x87"},    {"ÀÉ", "àé"},       {"µ", "μ"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(text::casefold(in), out) << in;
  EXPECT_EQ(text::casefold("STRASSE"), text::casefold("straße"));
}

}  // namespace
