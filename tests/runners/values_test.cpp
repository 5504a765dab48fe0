// Request value conversions, text forms and the runners' command line.
#include <gtest/gtest.h>

#include "tavirel_api/runners/cli.hpp"
#include "tavirel_api/runners/request.hpp"
#include "tavirel_api/runners/stage_timer.hpp"
#include "tavirel_api/runners/values.hpp"

using tavirel_api::Json;
using namespace tavirel_api::runners;

// Falsy cases are the empty or zero value of each type. Strings count by length, so the texts
// "false" and "0" are truthy. Containers count by size, so [0] and {"a":null} are truthy.
TEST(RunnerValues, TruthinessFollowsTheInterpreter) {
  for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(truthy(Json::parse(falsy))) << falsy;
  for (const char* truthy_value : {"true", "1", "-0.5", "\"false\"", "\"0\"", "[0]", "{\"a\":null}"})
    EXPECT_TRUE(truthy(Json::parse(truthy_value))) << truthy_value;
}

TEST(RunnerValues, IntegerConversion) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {{"30", 30}, {"\"30\"", 30}, {"\" -7 \"", -7}, {"2.9", 2}, {"-2.9", -2}, {"true", 1}, {"false", 0}};
  for (const auto& c : cases) EXPECT_EQ(to_int(Json::parse(c.json)), c.want) << c.json;

  struct Bad {
    const char* json;
    const char* kind;
    const char* message;
  } bad[] = {{"\"2.5\"", "ValueError", "invalid literal for int() with base 10: '2.5'"},
             {"null", "TypeError", "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
             {"[1]", "TypeError", "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
             {"1e300", "OverflowError", "Python int too large to convert to C long"}};
  // Each bad input must throw a RunnerError whose kind and message both match exactly; reaching
  // ADD_FAILURE means nothing was thrown. 1e300 is a finite double far beyond the int64 range, so
  // it is refused with the overflow kind instead of being converted.
  for (const auto& b : bad) {
    try {
      to_int(Json::parse(b.json));
      ADD_FAILURE() << b.json;
    } catch (const RunnerError& e) {
      EXPECT_EQ(e.kind(), b.kind);
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

TEST(RunnerValues, FloatConversion) {
  // Numeric text is trimmed and may use exponent form, so " 1e3 " gives 1000.0. Integers and
  // booleans widen to double.
  EXPECT_EQ(to_float(Json::parse("\"1.25\"")), 1.25);
  EXPECT_EQ(to_float(Json::parse("2")), 2.0);
  EXPECT_EQ(to_float(Json::parse("true")), 1.0);
  EXPECT_EQ(to_float(Json::parse("\" 1e3 \"")), 1000.0);
  try {
    to_float(Json());
    ADD_FAILURE();
  } catch (const RunnerError& e) {
    EXPECT_STREQ(e.what(), "float() argument must be a string or a real number, not 'NoneType'");
  }
  // Non-numeric text throws as well, like null.
  EXPECT_THROW(to_float(Json("fast")), RunnerError);
}

TEST(RunnerValues, TextFormsAndMissingKeys) {
  // Nested values take the interpreter's repr style: null becomes None, true becomes True, and 1.0
  // keeps its decimal point. Strings are single-quoted unless they hold a single quote, as "it's"
  // does, and then they are double-quoted. A top-level string comes back bare, with non-ASCII text
  // unchanged.
  EXPECT_EQ(value_text(Json::parse(R"([1, "a", null, true, 1.0, {"k": "it's"}])")), R"([1, 'a', None, True, 1.0, {'k': "it's"}])");
  EXPECT_EQ(value_text(Json("你好")), "你好");
  try {
    // A missing key raises the KeyError kind, and its message is the key in single quotes.
    required(Json::object(), "repo_dir");
    ADD_FAILURE();
  } catch (const RunnerError& e) {
    EXPECT_EQ(e.kind(), "KeyError");
    EXPECT_STREQ(e.what(), "'repo_dir'");
  }
  // A failure line stays one line whatever the error text holds.
  EXPECT_EQ(failure_line("X failed: ", RunnerError("ValueError", "two\nlines")), "X failed: two lines\n");
}

TEST(RunnerValues, StageTimerMarksInFirstOrder) {
  double now = 10.0;
  // The timer reads time only through this lambda, so the test moves `now` by hand and every
  // reading is exact.
  StageTimer timer([&now] { return now; });
  now = 10.0004;
  timer.mark("a");
  now = 12.5;
  timer.mark("b");
  now = 13.0;
  timer.mark("a");  // overwrites, keeps its place
  const Json snap = timer.snapshot();
  // Each mark stores the time since the previous mark, rounded. The first "a" is 0.0004, "b" is
  // 12.5 - 10.0004 = 2.4996, shown as 2.5, and the second "a" is 13.0 - 12.5 = 0.5. The total is
  // 13.0 - 10.0, counted from construction.
  EXPECT_EQ(snap.dump(), R"({"a_seconds":0.5,"b_seconds":2.5,"total_elapsed_seconds":3.0})");
}

// A request file is read up to its bound and no further, whatever size the file states.
TEST(RunnerRequest, ReadingStopsAtTheBound) {
  try {
    // /dev/zero never reaches end of file, so this call returns only because reading stops at the
    // bound. Without that bound the test would not finish.
    load_request_json("/dev/zero");
    ADD_FAILURE() << "no error";
  } catch (const RunnerError& e) {
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_NE(std::string(e.what()).find("JSON file is too large"), std::string::npos) << e.what();
  }
}

TEST(RunnerCommandLine, RequestOption) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> request;
    int exit_code;
    const char* err_part;
  } cases[] = {
      {{"--request", "r.json"}, "r.json", 0, ""},
      {{"--request=r.json"}, "r.json", 0, ""},
      {{"--req", "r.json"}, "r.json", 0, ""},
      {{"--request", "a", "--request", "b"}, "b", 0, ""},
      {{}, std::nullopt, 2, "error: the following arguments are required: --request"},
      {{"--request"}, std::nullopt, 2, "error: argument --request: expected one argument"},
      {{"--request", "r.json", "extra"}, std::nullopt, 2, "error: unrecognized arguments: extra"},
      {{"--request", "r.json", "--verbose"}, std::nullopt, 2, "error: unrecognized arguments: --verbose"},
      {{"-h"}, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    const RequestArgs r = parse_request_args("palomir", "Run IndexTTS2 synthesis.", c.args);
    EXPECT_EQ(r.request, c.request);
    // Only parses without a request are checked for exit code and error text. For -h, err_part is
    // empty, and find always matches an empty string.
    if (!r.request) {
      EXPECT_EQ(r.exit_code, c.exit_code);
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
  }
  const RequestArgs help = parse_request_args("palomir", "Run IndexTTS2 synthesis.", {"--help"});
  // The help text holds the description passed in and the option line with its metavar; nothing
  // goes to err.
  EXPECT_NE(help.out.find("Run IndexTTS2 synthesis."), std::string::npos);
  EXPECT_NE(help.out.find("--request REQUEST  Path to request JSON"), std::string::npos);
  EXPECT_TRUE(help.err.empty());
}
