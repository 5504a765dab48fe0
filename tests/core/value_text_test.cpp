/*
 * Checks that value_text writes JSON values in a Python-like text form. At top level a string is
 * written bare. Floats always show a decimal point or an exponent, and booleans and null become
 * True, False and None. Containers use repr notation with quoted strings. repr_text is tested on
 * its own for how it picks quotes and escapes control, invisible and private-use characters, while
 * printable non-ASCII stays as written.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tavirel_api/core/value_text.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::repr_text;
using tavirel_api::value_text;

TEST(ValueText, Scalars) {
  // Each pair is an input and its exact expected text. The uint64 maximum checks that unsigned
  // values are not narrowed to signed. 123456789012345.0 checks that a whole float below 1e16
  // keeps ".0", while 1e16 switches to exponent form.
  const std::pair<Json, std::string> cases[] = {
      {"text 'as is'", "text 'as is'"},
      {"", ""},
      {3, "3"},
      {-12, "-12"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {1.0, "1.0"},
      {0.35, "0.35"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {123456789012345.0, "123456789012345.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {true, "True"},
      {false, "False"},
      {nullptr, "None"},
  };
  // The value's JSON dump goes into the failure message, so a failing case names its input.
  for (const auto& [value, expected] : cases) EXPECT_EQ(value_text(value), expected) << value.dump();
}

TEST(ValueText, ListsAndMapsInReprNotation) {
  const Json value = Json::parse(R"(["a", 1, true, null, 1.5, {"k": "it's", "n": [false, {}]}, [], "中文"])");
  // Inside a container, strings are quoted as repr would quote them. "it's" takes double quotes
  // because it holds a single quote, and non-ASCII text stays as written.
  EXPECT_EQ(value_text(value), R"(['a', 1, True, None, 1.5, {'k': "it's", 'n': [False, {}]}, [], '中文'])");
  EXPECT_EQ(value_text(Json::array()), "[]");
  EXPECT_EQ(value_text(Json::object()), "{}");
  // The newline in the key is escaped as \n inside the quoted key, and the float 2.0 keeps its
  // fraction.
  EXPECT_EQ(value_text(Json{{"a\nb", 2.0}}), "{'a\\nb': 2.0}");
}

TEST(ValueText, DeepNestingDoesNotRecurse) {
  Json deep = Json::array();
  // Each pass wraps the previous value in a one-element array, so the final value is 20001 arrays
  // deep, counting the innermost empty one.
  for (int i = 0; i < 20000; ++i) deep = Json::array({std::move(deep)});
  const std::string text = value_text(deep);
  // 20001 bracket pairs give 40002 characters, which shows there are no separators or padding
  // between brackets.
  EXPECT_EQ(text.size(), 2u * 20001);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(ReprText, QuotesAndEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", R"("it's")"},
      {R"(it's "x")", R"('it\'s "x"')"},
      {R"(say "x")", R"('say "x"')"},
      {"a\\b", R"('a\\b')"},
      {"a\nb\r\tc", R"('a\nb\r\tc')"},
      {"第一行，！？“引号”", "'第一行，！？“引号”'"},
      {"\u3000全角空格", R"('\u3000全角空格')"},
      {"a\u00a0b", R"('a\xa0b')"},
      {"\u200b\ufeff", R"('\u200b\ufeff')"},
      {"\x07\x7f", R"('\x07\x7f')"},
      {"\ue000", R"('\ue000')"},
      {"\U0010ffff", R"('\U0010ffff')"},
      {"\u2028", R"('\u2028')"},
      {"😀 é", "'😀 é'"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(repr_text(text), expected) << text;
}

}  // namespace
