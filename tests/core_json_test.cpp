/*
 * Checks the JSON helpers' output forms and parsing. dump_compact keeps non-ASCII text and
 * insertion order and adds no spaces. dump_indented uses two-space indentation. dump_classic
 * escapes non-ASCII and uses ", " and ": " separators, and dump_ascii_compact escapes without
 * spaces. try_parse_json returns nullopt for bad, trailing or too-deep text where parse_json
 * throws, and the file helpers round-trip indented JSON ending in a newline.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/test_support.hpp"
#include "tavirel_api/core/json.hpp"

using namespace tavirel_api;

namespace {

// Builds a map with keys out of sorted order, a non-ASCII key, integers, floats and empty
// containers, so both key order and number formatting show in the output.
Json sample() {
  Json j = Json::object();
  j["名称"] = "中文 😀";
  j["count"] = 3;
  j["ratio"] = 2.0;
  j["small"] = 0.1;
  j["big"] = 1e16;
  j["mid"] = 1e15;
  j["list"] = Json::array({1, -2, true, nullptr});
  j["empty_list"] = Json::array();
  j["empty_map"] = Json::object();
  j["nested"] = {{"b", 1}, {"a", "x"}};
  return j;
}

TEST(Json, CompactKeepsNonAsciiAndKeyOrder) {
  // 2.0 stays "2.0" and 1e15 is written in full with ".0", while 1e16 switches to exponent form.
  // "nested" keeps b before a, which shows insertion order is kept.
  EXPECT_EQ(dump_compact(sample()),
            R"({"名称":"中文 😀","count":3,"ratio":2.0,"small":0.1,"big":1e+16,"mid":1000000000000000.0,)"
            R"("list":[1,-2,true,null],"empty_list":[],"empty_map":{},"nested":{"b":1,"a":"x"}})");
}

TEST(Json, IndentedUsesTwoSpaces) {
  const Json j = {{"a", Json::array({1, 2.5})}, {"b", Json::object()}, {"c", {{"d", "é"}}}, {"e", Json::array()}};
  EXPECT_EQ(dump_indented(j),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.5\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": {\n"
            "    \"d\": \"é\"\n"
            "  },\n"
            "  \"e\": []\n"
            "}");
  // A scalar has nothing to indent, so it prints as a single token.
  EXPECT_EQ(dump_indented(Json("x")), "\"x\"");
}

TEST(Json, ClassicEscapesNonAscii) {
  const Json j = {{"a", "é\x7f\x01😀\"\\\n\t"}, {"b", Json::array({1, 2.0})}, {"ключ", nullptr}};
  EXPECT_EQ(dump_classic(j),
            R"({"a": "\u00e9\u007f\u0001\ud83d\ude00\"\\\n\t", "b": [1, 2.0], "\u043a\u043b\u044e\u0447": null})");
}

TEST(Json, AsciiCompactHasNoWhiteSpace) {
  const Json j = {{"k", "é😀/\n"}, {"n", Json::array({1, nullptr})}};
  // Non-ASCII is escaped here too, but '/' is left as is and no spaces follow ':' or ','.
  EXPECT_EQ(dump_ascii_compact(j), R"({"k":"\u00e9\ud83d\ude00/\n","n":[1,null]})");
}

TEST(Json, TryParseRefusesBadAndTooDeepText) {
  EXPECT_EQ(try_parse_json(R"({"a":[1,"]]]"]})"), parse_json(R"({"a":[1,"]]]"]})"));
  // A literal newline inside a string is refused; only its escaped form is valid JSON.
  EXPECT_EQ(try_parse_json("{\"a\":\"line\nbreak\"}"), std::nullopt);  // raw control character
  EXPECT_EQ(try_parse_json(""), std::nullopt);
  // Two documents in one text count as trailing content and are refused.
  EXPECT_EQ(try_parse_json("{} {}"), std::nullopt);
  // The second argument is the maximum nesting depth: 10 nested arrays pass and 11 do not.
  EXPECT_TRUE(try_parse_json(std::string(10, '[') + std::string(10, ']'), 10));
  EXPECT_EQ(try_parse_json(std::string(11, '[') + std::string(11, ']'), 10), std::nullopt);
  // A run of 100000 unclosed brackets gives nullopt instead of throwing.
  EXPECT_EQ(try_parse_json(std::string(100000, '[')), std::nullopt);
}

TEST(Json, TruthAndTextOfValues) {
  // Falsiness follows Python: null, false, zero, the empty string and empty containers.
  for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(json_truthy(parse_json(falsy))) << falsy;
  // A one-space string and containers holding falsy items are still truthy, because only emptiness
  // counts.
  for (const char* truthy : {"true", "-1", "0.5", "\" \"", "[0]", "{\"a\":null}"})
    EXPECT_TRUE(json_truthy(parse_json(truthy))) << truthy;
  EXPECT_EQ(json_text(Json("é")), "é");
  EXPECT_EQ(json_text(Json(true)), "True");
  EXPECT_EQ(json_text(Json(nullptr)), "None");
  EXPECT_EQ(json_text(Json(429)), "429");
  EXPECT_EQ(json_text(Json(2.0)), "2.0");
  // Containers come out as compact JSON, not in the repr-like form.
  EXPECT_EQ(json_text(parse_json(R"({"a":[1]})")), R"({"a":[1]})");
}

TEST(Json, StringsWithInvalidUtf8AndNonFiniteNumbers) {
  Json j = Json::array({std::string("a\xFF" "b"), std::nan(""), INFINITY});
  // Invalid bytes become U+FFFD and NaN and infinity become null, so the output stays valid JSON.
  EXPECT_EQ(dump_compact(j), "[\"a\uFFFDb\",null,null]");
  EXPECT_EQ(dump_classic(j), "[\"a\\ufffdb\", null, null]");
}

TEST(Json, ParseAcceptsByteOrderMarkAndKeepsNumberKinds) {
  // The leading UTF-8 byte order mark is skipped, and the uint64 maximum comes back as an unsigned
  // integer.
  const Json j = parse_json("\xEF\xBB\xBF{\"z\": 1, \"a\": 1.0, \"u\": 18446744073709551615}");
  EXPECT_EQ(j.begin().key(), "z");
  EXPECT_TRUE(j["z"].is_number_integer());
  EXPECT_TRUE(j["a"].is_number_float());
  EXPECT_EQ(dump_compact(j), R"({"z":1,"a":1.0,"u":18446744073709551615})");
  EXPECT_THROW(parse_json("{\"a\":"), Json::parse_error);
  EXPECT_THROW(parse_json(""), Json::parse_error);
  // A float read back writes the same text it came from.
  for (const char* f : {"0.1", "12.0", "1e+16", "1.5e-05", "-0.0", "123456.789"})
    EXPECT_EQ(dump_compact(parse_json(f)), f);
}

TEST(Json, FilesRoundTripWithTrailingNewline) {
  tavirel_test::TempDir dir;
  const auto path = dir / "doc.json";
  write_json_file(path, sample());
  const std::string raw = tavirel_test::read_text(path);
  // The file holds the indented dump plus exactly one newline.
  EXPECT_EQ(raw, dump_indented(sample()) + "\n");
  EXPECT_EQ(read_json_file(path), sample());
  tavirel_test::write_text(dir / "bom.json", "\xEF\xBB\xBF[1]");
  EXPECT_EQ(read_json_file(dir / "bom.json"), Json::array({1}));
  // A missing file surfaces as runtime_error.
  EXPECT_THROW(read_json_file(dir / "missing.json"), std::runtime_error);
}

}  // namespace
