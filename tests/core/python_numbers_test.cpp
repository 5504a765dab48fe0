// Numbers read as Python's float() and int() read text: Unicode white space and digits, single
// underscores between digits, inf/nan for float(), and 64-bit integers reported when beyond range.
#include "tavirel_api/core/python_numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace {

using tavirel_api::Json;
using tavirel_api::PythonInt;
using tavirel_api::python_float;
using tavirel_api::python_float_text;
using tavirel_api::python_int;
using tavirel_api::python_int_text;

TEST(PythonNumbers, FloatText) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"1.5", 1.5},
      {" \t-2e3\n", -2000.0},
      {"\u3000 7 \u00a0", 7.0},   // ideographic space and no-break space are white space
      {"1_000.5", 1000.5},
      {"\uff11\uff12", 12.0},     // full-width digits
      {"\u0661\u0662.5", 12.5},   // Arabic-Indic digits
      {"+.5", 0.5},
      {"1__0", std::nullopt},     // one underscore at a time
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1_.5", std::nullopt},     // an underscore stands between two digits
      {"0x10", std::nullopt},     // no hex
      {"1,5", std::nullopt},      // no locale
      {"一", std::nullopt},       // a numeral that is not a decimal digit
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(python_float_text(text), expected) << text;
  EXPECT_TRUE(std::isinf(*python_float_text(" -Infinity ")));
  EXPECT_TRUE(std::isinf(*python_float_text("inf")));
  EXPECT_TRUE(std::isnan(*python_float_text("NaN")));
}

TEST(PythonNumbers, FloatValues) {
  EXPECT_EQ(python_float(Json(true)), 1.0);
  EXPECT_EQ(python_float(Json(3)), 3.0);
  EXPECT_EQ(python_float(Json("2.5")), 2.5);
  EXPECT_EQ(python_float(Json(nullptr)), std::nullopt);
  EXPECT_EQ(python_float(Json::array({1})), std::nullopt);
  EXPECT_EQ(python_float(Json::object()), std::nullopt);
}

TEST(PythonNumbers, IntegerTextAndValues) {
  using Status = PythonInt::Status;
  struct Case {
    Json value;
    Status status;
    std::int64_t result;
  };
  const Case cases[] = {
      {"42", Status::ok, 42},
      {" -7 ", Status::ok, -7},
      {"1_000", Status::ok, 1000},
      {"\uff14\uff12", Status::ok, 42},
      {"4.0", Status::not_a_number, 0},  // int() takes no point in text
      {"1e3", Status::not_a_number, 0},
      {"+", Status::not_a_number, 0},
      {"9223372036854775807", Status::ok, INT64_MAX},
      {"9223372036854775808", Status::out_of_range, 0},
      {"-9223372036854775809", Status::out_of_range, 0},
      {3.9, Status::ok, 3},
      {-3.9, Status::ok, -3},
      {true, Status::ok, 1},
      {"nan", Status::not_a_number, 0},
      {std::nan(""), Status::not_a_number, 0},
      {INFINITY, Status::out_of_range, 0},
      {9.3e18, Status::out_of_range, 0},
      {Json(std::uint64_t{18446744073709551615ULL}), Status::out_of_range, 0},
      {nullptr, Status::not_a_number, 0},
  };
  for (const Case& c : cases) {
    const PythonInt read = python_int(c.value);
    EXPECT_EQ(read.status, c.status) << c.value.dump();
    if (c.status == Status::ok) {
      EXPECT_EQ(read.value, c.result) << c.value.dump();
    }
  }
  EXPECT_EQ(python_int_text("12").value, 12);
}

}  // namespace
