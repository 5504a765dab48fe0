#include "tavirel_api/core/numbers.hpp"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <optional>

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

// Parsing must not depend on the process locale's decimal point.
locale_t c_numeric_locale() {
  static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

double read_decimal(const std::string& s) {
  const locale_t loc = c_numeric_locale();
  return loc ? strtod_l(s.c_str(), nullptr, loc) : std::strtod(s.c_str(), nullptr);
}

// Rounds to nearest-even whatever rounding mode the thread was left in.
class NearestRounding {
 public:
  NearestRounding() : old_(std::fegetround()) {
    if (old_ != FE_TONEAREST) std::fesetround(FE_TONEAREST);
  }
  ~NearestRounding() {
    if (old_ != FE_TONEAREST) std::fesetround(old_);
  }

 private:
  int old_;
};

std::string trimmed_ascii_body(std::string_view s) { return text::trim(s); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// round_to for the common case without printing: a scale 10^digits that is exact and a scaled
// value below 2^52, where halves are representable. The exact product |value| * scale is p + e
// (fma gives the error e, |e| <= ulp(p) / 2), and p's fraction differs from one half by at least
// ulp(p) unless it is one, so the sign of e only decides ties. k / scale is then the double
// nearest k * 10^-digits, which is what reading the printed digits back gives. Needs
// round-to-nearest, and none for values it does not cover.
std::optional<double> round_to_small_scale(double value, int digits) {
  static constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (digits < 0 || digits > 22) return std::nullopt;
  const double scale = POWERS_OF_TEN[digits];
  const double magnitude = std::fabs(value);
  const double p = magnitude * scale;
  if (!(p < 4503599627370496.0)) return std::nullopt;
  double k = 0.0;
  if (p >= 0.25) {
    const double error = std::fma(magnitude, scale, -p);
    const double whole = std::floor(p);
    const double above_half = (p - whole) - 0.5;
    if (above_half > 0.0 || (above_half == 0.0 && error > 0.0)) {
      k = whole + 1.0;
    } else if (above_half < 0.0 || error < 0.0) {
      k = whole;
    } else {
      k = std::fmod(whole, 2.0) == 0.0 ? whole : whole + 1.0;
    }
  }
  return std::copysign(k / scale, value);
}

}  // namespace

double round_half_even(double value) {
  NearestRounding guard;
  return std::nearbyint(value);
}

double round_to(double value, int digits) {
  if (!std::isfinite(value) || value == 0.0) return value;
  NearestRounding guard;
  if (digits >= 0) {
    // Beyond this many decimals every double is already exact.
    if (digits > 340) return value;
    if (const auto quick = round_to_small_scale(value, digits)) return *quick;
    // glibc prints the exact binary value correctly rounded (half to even on ties), so
    // reading the printed text back gives the correctly rounded result.
    // At most 309 integer digits, the point and 340 decimals.
    char buf[704];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    return read_decimal(std::string(buf, static_cast<std::size_t>(n)));
  }
  // Rounding to tens, hundreds, ...: work on the exact integer digits.
  if (digits < -330) return std::copysign(0.0, value);
  const double whole = std::trunc(value);
  const bool has_fraction = whole != value;
  char buf[400];  // at most 309 digits
  const int n = std::snprintf(buf, sizeof buf, "%.0f", std::fabs(whole));
  std::string int_digits(buf, static_cast<std::size_t>(n));
  const auto drop = static_cast<std::size_t>(-digits);
  if (drop > int_digits.size()) return std::copysign(0.0, value);
  const std::size_t keep = int_digits.size() - drop;
  std::string kept = int_digits.substr(0, keep);
  const char first_dropped = int_digits[keep];
  bool rest_nonzero = has_fraction;
  for (std::size_t i = keep + 1; i < int_digits.size(); ++i) rest_nonzero = rest_nonzero || int_digits[i] != '0';
  const int last = kept.empty() ? 0 : kept.back() - '0';
  const bool up = first_dropped > '5' || (first_dropped == '5' && (rest_nonzero || last % 2 == 1));
  if (up) {
    // Decimal increment of the kept digits.
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0)
      kept.insert(kept.begin(), '1');
    else
      ++kept[i - 1];
  }
  if (kept.empty()) kept.push_back('0');
  std::string text = value < 0 ? "-" : "";
  text.append(kept).append(drop, '0');
  return read_decimal(text);
}


std::int64_t round_to_int(double value) {
  if (std::isnan(value)) return 0;
  const double r = round_half_even(value);
  // Out-of-range values saturate instead of invoking undefined conversion.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, laid out like repr(float): positional for exponents
  // -4..15, otherwise d.ddde+XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const std::size_t epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  const int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (exp < -4 || exp >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + ebuf;
  }
  std::string out;
  if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return sign + out;
}

std::string format_g(double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%g", value);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  const std::string body = trimmed_ascii_body(s);
  std::size_t p = 0;
  bool negative = false;
  if (p < body.size() && (body[p] == '+' || body[p] == '-')) negative = body[p++] == '-';
  if (p == body.size()) return std::nullopt;
  for (std::size_t i = p; i < body.size(); ++i)
    if (!is_ascii_digit(body[i])) return std::nullopt;
  // Parse the magnitude as unsigned so that INT64_MIN still fits.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(body.data() + p, body.data() + body.size(), magnitude);
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_float(std::string_view s) {
  const std::string body = trimmed_ascii_body(s);
  std::size_t p = 0;
  bool negative = false;
  if (p < body.size() && (body[p] == '+' || body[p] == '-')) negative = body[p++] == '-';
  const std::string rest = text::ascii_lower(std::string_view(body).substr(p));
  if (rest == "inf" || rest == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (rest == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] | . digits, then an optional exponent.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++int_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < rest.size() && rest[i] == 'e') {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  const double v = read_decimal(rest);
  return negative ? -v : v;
}

}  // namespace tavirel_api
