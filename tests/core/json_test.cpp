/*
 * Tests the JSON helpers built over the Json value type. Several writers differ in spacing,
 * escaping and indentation but all keep objects in insertion order. The readers accept a byte
 * order mark, keep integer and float kinds apart, turn out-of-range numbers into infinities and
 * cap nesting depth. Small helpers for truthiness, display text and integer reads are checked too,
 * as are writers that handle deep values without recursion and file helpers that write the
 * indented form with a trailing newline.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/test_support.hpp"
#include "tavirel_api/core/json.hpp"

using namespace tavirel_api;

namespace {

// A fixture mixing non-ASCII keys and text, integer and float numbers on both sides of the
// exponent cut-over, empty containers, and a nested object whose keys are not in sorted order.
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
  // Floats keep a fractional part, so 2.0 is not written as 2; 1e15 is written in full while 1e16
  // switches to exponent form.
  EXPECT_EQ(dump_compact(sample()),
            R"({"名称":"中文 😀","count":3,"ratio":2.0,"small":0.1,"big":1e+16,"mid":1000000000000000.0,)"
            R"("list":[1,-2,true,null],"empty_list":[],"empty_map":{},"nested":{"b":1,"a":"x"}})");
}

TEST(Json, IndentedUsesTwoSpaces) {
  const Json j = {{"a", Json::array({1, 2.5})}, {"b", Json::object()}, {"c", {{"d", "é"}}}, {"e", Json::array()}};
  // Empty containers stay on one line as {} and []; non-empty ones put each member on its own
  // line, two spaces deeper per level.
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
  // A scalar at the root is written with no line breaks.
  EXPECT_EQ(dump_indented(Json("x")), "\"x\"");
}

TEST(Json, OneLineSpacesSeparatorsAndKeepsNonAscii) {
  const Json value = Json::parse(R"({"标题": "你好\n", "list": [1, 2.5, 3.0, true, null], "empty": {}, "arr": []})");
  // Output stays on one line, with a space after every colon and comma and non-ASCII text kept as
  // is.
  EXPECT_EQ(dump_one_line(value),
            R"({"标题": "你好\n", "list": [1, 2.5, 3.0, true, null], "empty": {}, "arr": []})");
  EXPECT_EQ(dump_one_line(Json::object()), "{}");
}

TEST(Json, ClassicEscapesNonAscii) {
  const Json j = {{"a", "é\x7f\x01😀\"\\\n\t"}, {"b", Json::array({1, 2.0})}, {"ключ", nullptr}};
  EXPECT_EQ(dump_classic(j),
            R"({"a": "\u00e9\u007f\u0001\ud83d\ude00\"\\\n\t", "b": [1, 2.0], "\u043a\u043b\u044e\u0447": null})");
}

TEST(Json, AsciiCompactHasNoWhiteSpace) {
  const Json j = {{"k", "é😀/\n"}, {"n", Json::array({1, nullptr})}};
  // The same escaping with no spaces; the slash is left unescaped.
  EXPECT_EQ(dump_ascii_compact(j), R"({"k":"\u00e9\ud83d\ude00/\n","n":[1,null]})");
}

TEST(Json, TryParseRefusesBadAndTooDeepText) {
  // Brackets inside a string do not upset the reader, and the result equals what parse_json gives.
  EXPECT_EQ(try_parse_json(R"({"a":[1,"]]]"]})"), parse_json(R"({"a":[1,"]]]"]})"));
  EXPECT_EQ(try_parse_json("{\"a\":\"line\nbreak\"}"), std::nullopt);  // raw control character
  EXPECT_EQ(try_parse_json(""), std::nullopt);
  EXPECT_EQ(try_parse_json("{} {}"), std::nullopt);
  // The second argument is the depth limit: ten nested arrays pass a limit of 10 and eleven do
  // not, and 100000 unclosed brackets give nullopt.
  EXPECT_TRUE(try_parse_json(std::string(10, '[') + std::string(10, ']'), 10));
  EXPECT_EQ(try_parse_json(std::string(11, '[') + std::string(11, ']'), 10), std::nullopt);
  EXPECT_EQ(try_parse_json(std::string(100000, '[')), std::nullopt);
}

// Null, false, zero, the empty string and empty containers are falsy; anything else, including a
// single space, a container holding only 0 or null, or -1, is truthy.
TEST(Json, TruthAndTextOfValues) {
  for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(json_truthy(parse_json(falsy))) << falsy;
  for (const char* truthy : {"true", "-1", "0.5", "\" \"", "[0]", "{\"a\":null}"})
    EXPECT_TRUE(json_truthy(parse_json(truthy))) << truthy;
  // json_text gives strings without quotes, true as True, null as None, floats with a fractional
  // part and containers as compact JSON.
  EXPECT_EQ(json_text(Json("é")), "é");
  EXPECT_EQ(json_text(Json(true)), "True");
  EXPECT_EQ(json_text(Json(nullptr)), "None");
  EXPECT_EQ(json_text(Json(429)), "429");
  EXPECT_EQ(json_text(Json(2.0)), "2.0");
  EXPECT_EQ(json_text(parse_json(R"({"a":[1]})")), R"({"a":[1]})");
}

TEST(Json, StringsWithInvalidUtf8AndNonFiniteNumbers) {
  Json j = Json::array({std::string("a\xFF" "b"), std::nan(""), INFINITY});
  // An invalid UTF-8 byte becomes U+FFFD, and NaN or infinity is written as null.
  EXPECT_EQ(dump_compact(j), "[\"a\uFFFDb\",null,null]");
  EXPECT_EQ(dump_classic(j), "[\"a\\ufffdb\", null, null]");
}

TEST(Json, ParseAcceptsByteOrderMarkAndKeepsNumberKinds) {
  // A leading byte order mark is skipped; 18446744073709551615 is the largest unsigned 64-bit
  // value and stays an integer.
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

std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(Json, NestingDeeperThanTheLimitIsAParseErrorAtTheBracket) {
  EXPECT_NO_THROW(parse_json(nested(MAX_JSON_DEPTH)));
  try {
    parse_json(nested(MAX_JSON_DEPTH + 1));
    FAIL() << "accepted";
  } catch (const Json::parse_error& e) {
    // e.byte counts from one, so position MAX_JSON_DEPTH+1 is the first bracket past the limit.
    EXPECT_EQ(e.byte, MAX_JSON_DEPTH + 1);  // the bracket one level too deep
  }
  std::string objects;
  for (std::size_t i = 0; i <= MAX_JSON_DEPTH; ++i) objects += "{\"k\":";
  // Objects count toward the depth just as arrays do.
  EXPECT_THROW(parse_json(objects + "1" + std::string(MAX_JSON_DEPTH + 1, '}')), Json::parse_error);
  // A caller's 20,000 levels fail at once, long before anything recurses over them.
  EXPECT_THROW(parse_json(nested(20000)), Json::parse_error);
  // Brackets inside strings, escaped quotes included, are text.
  const std::string in_string = "[\"\\\"" + std::string(2000, '[') + "\"]";
  // The string holds the escaped quote plus 2000 brackets, 2001 characters in all.
  EXPECT_EQ(parse_json(in_string)[0].get<std::string>().size(), 2001u);
  // A fault before the deep part is the one reported.
  try {
    parse_json("x" + nested(MAX_JSON_DEPTH + 1));
    FAIL() << "accepted";
  } catch (const Json::parse_error& e) {
    // The x at position 1 is reported, not the depth fault further on.
    EXPECT_EQ(e.byte, 1u);
  }
  // Documents the server wrote itself have room for values embedded a few levels down.
  EXPECT_NO_THROW(parse_json(nested(MAX_JSON_DEPTH + 8), MAX_STORED_JSON_DEPTH));
}

TEST(Json, NumbersTooLargeForADoubleReadAsInfinities) {
  // Numbers beyond the range of a double become signed infinities instead of failing;
  // 18446744073709551616 is one past the unsigned 64-bit maximum and so becomes a float.
  const Json j = parse_json(R"({"name":1e400,"list":[-1e999,2.5,1e308,18446744073709551616],"n":1})");
  EXPECT_EQ(j["name"].get<double>(), INFINITY);
  EXPECT_EQ(j["list"][0].get<double>(), -INFINITY);
  EXPECT_EQ(j["list"][1].get<double>(), 2.5);
  EXPECT_EQ(j["list"][2].get<double>(), 1e308);
  EXPECT_TRUE(j["list"][3].is_number_float());  // past 64 bits, still finite
  EXPECT_EQ(j["n"], 1);
  // A 400-digit integer also reads as infinity.
  EXPECT_EQ(parse_json("[" + std::string(400, '9') + "]")[0].get<double>(), INFINITY);
  EXPECT_EQ(dump_compact(j["name"]), "null");  // never written as a number
  // Later faults keep their positions.
  try {
    parse_json("[1e400, x]");
    FAIL() << "accepted";
  } catch (const Json::parse_error& e) {
    // Counting from one, x is byte 9 of "[1e400, x]", so substituting the infinity does not shift
    // later positions.
    EXPECT_EQ(e.byte, 9u);
  }
}

TEST(Json, WritersDoNotRecurse) {
  Json deep = Json::array();
  constexpr int kDepth = 100000;
  for (int i = 0; i < kDepth; ++i) deep = Json::array({std::move(deep)});
  const std::string text = dump_compact(deep);
  // The base empty array plus 100000 wrappers makes 100001 bracket pairs, which is 200002
  // characters.
  EXPECT_EQ(text.size(), 2u * (kDepth + 1));
  EXPECT_EQ(text.substr(0, 3), "[[[");
  Json object = Json::object();
  for (int i = 0; i < 3; ++i) object = Json{{"k", std::move(object)}, {"n", i}};
  EXPECT_EQ(dump_indented(object),
            "{\n  \"k\": {\n    \"k\": {\n      \"k\": {},\n      \"n\": 0\n    },\n    \"n\": 1\n  },\n  \"n\": 2\n}");
  EXPECT_EQ(dump_one_line(object), R"({"k": {"k": {"k": {}, "n": 0}, "n": 1}, "n": 2})");
}

TEST(Json, FilesRoundTripWithTrailingNewline) {
  tavirel_test::TempDir dir;
  const auto path = dir / "doc.json";
  write_json_file(path, sample());
  const std::string raw = tavirel_test::read_text(path);
  // The file holds the indented form plus one newline.
  EXPECT_EQ(raw, dump_indented(sample()) + "\n");
  EXPECT_EQ(read_json_file(path), sample());
  tavirel_test::write_text(dir / "bom.json", "\xEF\xBB\xBF[1]");
  EXPECT_EQ(read_json_file(dir / "bom.json"), Json::array({1}));
  // A missing file is a runtime error, not a parse error.
  EXPECT_THROW(read_json_file(dir / "missing.json"), std::runtime_error);
}

}  // namespace

// Objects past the index threshold find, replace, erase and copy their members like small ones,
// in insertion order, the last of repeated keys winning.
TEST(Json, LargeObjectsKeepOrderAndFindEveryMember) {
  std::string text = "{";
  for (int i = 0; i < 500; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeating k7 at the end replaces its value but keeps its original place, so the object has 500
  // members, not 501.
  text += "\"k7\":\"again\"}";
  Json object = parse_json(text);
  ASSERT_EQ(object.size(), 500u);
  EXPECT_EQ(object.begin().key(), "k0");
  EXPECT_EQ(object["k7"], "again");
  EXPECT_EQ(std::next(object.begin(), 7).key(), "k7");
  // Lookups at positions spread across the object each return their own value, with k7 holding the
  // replacement.
  for (int i : {0, 15, 16, 17, 31, 32, 33, 250, 499}) EXPECT_EQ(object.at("k" + std::to_string(i)), i == 7 ? Json("again") : Json(i));
  EXPECT_FALSE(object.contains("k500"));

  object.erase("k3");
  EXPECT_FALSE(object.contains("k3"));
  EXPECT_EQ(object["k4"], 4);
  // Erasing k3 moves every later member up by one, so k4 is now at index 3.
  EXPECT_EQ(std::next(object.begin(), 3).key(), "k4");
  object["new"] = true;
  // back() is the member appended last.
  EXPECT_EQ(object.back(), true);

  const Json copy = object;
  EXPECT_EQ(copy.at("k499"), 499);
  // The copy finds the same members and compares equal.
  EXPECT_EQ(copy, object);
  object.clear();
  EXPECT_FALSE(object.contains("k4"));
  // Grown one member at a time across the index threshold: each member is found at every size.
  for (int i = 0; i < 40; ++i) {
    object["x" + std::to_string(i)] = i;
    // After each insertion every earlier member must still be found and the next one must be
    // absent.
    for (int j = 0; j <= i; ++j) ASSERT_EQ(object.at("x" + std::to_string(j)), j) << i;
    ASSERT_FALSE(object.contains("x" + std::to_string(i + 1)));
  }
  // Clearing the original leaves the earlier copy intact.
  EXPECT_EQ(copy.at("k4"), 4);
}

TEST(Json, IntegerReadsRefuseWhatSixtyFourBitsCannotHold) {
  using tavirel_api::json_to_int;
  // The unsigned maximum and 1e30 do not fit, while INT64_MAX does; -2.9 truncates toward zero to
  // -2, and true reads as 1.
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {Json(std::uint64_t{18446744073709551615ULL}), std::nullopt},
      {Json(std::uint64_t{9223372036854775807ULL}), INT64_MAX},
      {Json(std::int64_t{-5}), -5},
      {Json(1e30), std::nullopt},
      {Json(-2.9), -2},
      {Json(true), 1},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(json_to_int(value), expected) << value.dump();
}
