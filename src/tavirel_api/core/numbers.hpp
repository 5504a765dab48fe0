#pragma once
// Rounding and number formatting the way the system prints numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavirel_api {

// Rounds half to even (2.5 -> 2, 3.5 -> 4).
double round_half_even(double value);
// Rounds half to even at `digits` decimals (negative: tens, hundreds, ...), correctly
// rounded from the exact binary value: 2.675 is stored just below 2.675, so it gives 2.67.
double round_to(double value, int digits);
std::int64_t round_to_int(double value);

// Shortest text that reads back to the same double, always with a point or exponent ("12.0", "0.1", "1e+20").
std::string format_float(double value);
// printf "%g" (six significant digits, trailing zeros dropped): 3 -> "3", 0.5 -> "0.5".
std::string format_g(double value);

// Strict decimal readers: optional surrounding white space, optional sign, ASCII digits only.
std::optional<std::int64_t> parse_int(std::string_view s);
// Decimal float text (digits, point, exponent); also "inf", "infinity", "nan" in any case.
std::optional<double> parse_float(std::string_view s);

}  // namespace tavirel_api
