/*
 * Tests the numeric helpers. It covers half-to-even rounding to a double and to an int64, and
 * rounding to a number of decimal places, checked against fixed cases and against printf's rounded
 * output. It also covers shortest round-trip float formatting, %g-style formatting, and strict
 * parsing of integers and floats. Each test is a table of inputs and expected outputs, compared
 * exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <limits>

#include "tavirel_api/core/numbers.hpp"

using namespace tavirel_api;

namespace {

TEST(Numbers, RoundHalfEven) {
  const std::pair<double, double> cases[] = {{0.5, 0.0},  {1.5, 2.0},  {2.5, 2.0},   {3.5, 4.0},
                                             {-0.5, -0.0}, {-2.5, -2.0}, {2.4999, 2.0}, {1e300, 1e300}};
  // EXPECT_EQ uses ==, so the {-0.5, -0.0} case also passes if +0.0 comes back; the sign of zero
  // is checked only in the decimal-rounding tests.
  for (auto [in, out] : cases) EXPECT_EQ(round_half_even(in), out) << in;
  EXPECT_EQ(round_to_int(2.5), 2);
  EXPECT_EQ(round_to_int(-3.5), -4);
  // Conversion to int64 saturates instead of overflowing: 1e30 gives INT64_MAX, and NaN gives 0.
  EXPECT_EQ(round_to_int(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(round_to_int(std::nan("")), 0);
}

TEST(Numbers, RoundToMatchesDecimalRoundingOfTheExactValue) {
  struct Case {
    double value;
    int digits;
    double expected;
  };
  // 2.675 and 1.005 are stored slightly below their written value, so they round down. 0.375 and
  // 0.125 are exact binary values and so true ties, going to the even digit. Negative digits round
  // to tens or hundreds: 1250 at -2 is a tie and goes to 1200, 1350 goes to 1400, and 1250.01 lies
  // past the tie and goes to 1300.
  const Case cases[] = {
      {2.675, 2, 2.67},  // stored just below 2.675
      {0.375, 2, 0.38},  // exact tie, half to even
      {0.125, 2, 0.12},  {1.005, 2, 1.0},     {0.285, 2, 0.28},       {2.5, 0, 2.0},
      {-2.5, 0, -2.0},   {5e-324, 2, 0.0},    {1e300, 2, 1e300},      {1234.5, -2, 1200.0},
      {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {15.0, -1, 20.0},   {25.0, -1, 20.0},
      {-25.0, -1, -20.0}, {99999.0, -5, 100000.0}, {1250.01, -2, 1300.0}, {0.1, 20, 0.1},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to(c.value, c.digits), c.expected) << c.value << " @" << c.digits;
  // The sign is checked on its own because == cannot tell -0.0 from 0.0; small negatives that
  // round to zero must keep the minus sign.
  EXPECT_TRUE(std::signbit(round_to(-0.4, 0)));
  EXPECT_TRUE(std::signbit(round_to(-0.0004, 3)));
}

// Against the decimal route: print the exact binary value rounded to `digits` places (glibc rounds
// it correctly, ties to even) and read it back.
TEST(Numbers, RoundToAgreesWithPrintedDecimalRounding) {
  const auto printed = [](double value, int digits) {
    char buffer[512];
    // 512 bytes is ample, since magnitudes stay below 1e16 and at most 9 places are printed.
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    return std::strtod(buffer, nullptr);
  };
  std::mt19937_64 random(20261217);
  std::uniform_real_distribution<double> magnitudes(-12.0, 16.0);
  std::uniform_int_distribution<int> places(0, 9);
  for (int i = 0; i < 20000; ++i) {
    const int digits = places(random);
    // Magnitudes are spread log-uniformly from 1e-12 to 1e16, and even and odd iterations
    // alternate the sign.
    double value = std::pow(10.0, magnitudes(random)) * (i % 2 == 0 ? 1.0 : -1.0);
    // Every fourth value sits on or next to a decimal half of its last place.
    if (i % 4 == 1) {
      // For example, value 1.234 with 2 digits gives floor(123.4) = 123 and a half of 1.235.
      // nextafter then steps one ulp toward zero or upward, so the case lands just beside the
      // decimal tie. The fabs makes these values positive.
      const double half = (std::floor(std::fabs(value) * std::pow(10.0, digits)) + 0.5) / std::pow(10.0, digits);
      value = std::nextafter(half, i % 8 == 1 ? 0.0 : 1e300);
    } else if (i % 4 == 3) {
      // This snaps the value to an odd multiple of 1/16, e.g. 2.3 gives floor(18.4) = 18 and then
      // 18.5/8 = 2.3125. That is exact in binary, so the digit counts one short of its decimal
      // length hit exact ties.
      value = (std::floor(std::fabs(value) * 8.0) + 0.5) / 8.0;
    }
    const double expected = printed(value, digits);
    const double got = round_to(value, digits);
    // ASSERT stops at the first mismatch, and hexfloat prints the exact bits of the failing input.
    ASSERT_EQ(got, expected) << std::hexfloat << value << " @" << digits;
    ASSERT_EQ(std::signbit(got), std::signbit(expected)) << std::hexfloat << value << " @" << digits;
  }
}

TEST(Numbers, FormatFloatIsShortestRoundTripInReprLayout) {
  const std::pair<double, const char*> cases[] = {
      {12.0, "12.0"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {-0.0, "-0.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e22, "1e+22"},
      {-1.5e-7, "-1.5e-07"},
      {123456789.123, "123456789.123"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  // NaN can be compared here because the result is a string. The exponent form starts at 1e16 and
  // below 1e-4, with at least two exponent digits.
  for (auto [value, expected] : cases) EXPECT_EQ(format_float(value), expected);
}

TEST(Numbers, FormatG) {
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"}, {0.5, "0.5"}, {1e-5, "1e-05"}, {123456789.0, "1.23457e+08"}, {100000.0, "100000"}, {2.25, "2.25"}};
  // This mirrors printf %g: six significant digits, trailing zeros dropped, and exponent form once
  // 6 digits are not enough.
  for (auto [value, expected] : cases) EXPECT_EQ(format_g(value), expected);
}

TEST(Numbers, ParseInt) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"5", 5},
      {" 5 ", 5},
      {"+5", 5},
      {"-12", -12},
      {"\u3000 7\n", 7},
      {"007", 7},
      {"5.0", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"1 2", std::nullopt},
      {"\u0663", std::nullopt},  // ASCII digits only
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  // Surrounding white space, including U+3000, a sign and leading zeros are accepted. Underscores,
  // hex, inner spaces and non-ASCII digits are not. The int64 bounds parse exactly, and one past
  // INT64_MAX gives nullopt rather than wrapping.
  for (const auto& [in, expected] : cases) EXPECT_EQ(parse_int(in), expected) << "[" << in << "]";
}

TEST(Numbers, ParseFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"5", 5.0},     {" 5 ", 5.0},      {"+5", 5.0},        {"5.0", 5.0},     {"-.5", -0.5},
      {"5.", 5.0},    {"1e3", 1000.0},   {"1.5E-2", 0.015},  {"inf", inf},     {"-Infinity", -inf},
      {"+INF", inf},  {"1e999", inf},    {"1e-999", 0.0},    {"\t2.5\n", 2.5},
      {"1_000", std::nullopt},           {"0x10", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt},
      {"1e", std::nullopt},  {"", std::nullopt}, {"infinit", std::nullopt}, {"1.2.3", std::nullopt},
      {"- 5", std::nullopt}, {"1,5", std::nullopt},
  };
  // Overflow gives infinity and underflow gives 0.0 instead of failing; inf and infinity match in
  // any case, and partial words like "infinit" are rejected.
  for (const auto& [in, expected] : cases) EXPECT_EQ(parse_float(in), expected) << "[" << in << "]";
  // NaN is checked apart from the table because NaN != NaN would fail the optional comparison.
  const auto nan = parse_float(" -NaN ");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
