#include "tavirel_api/core/python_numbers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

// First code points of the Unicode decimal digit runs (general category Nd); each run holds the
// ten digits 0..9 in order.
constexpr std::array<char32_t, 66> DECIMAL_DIGIT_ZEROS = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};

// The digit's value, or -1 when the code point is not a decimal digit.
int decimal_digit_value(char32_t cp) {
  if (cp >= U'0' && cp <= U'9') return static_cast<int>(cp - U'0');
  if (cp < 0x80) return -1;
  auto it = std::upper_bound(DECIMAL_DIGIT_ZEROS.begin(), DECIMAL_DIGIT_ZEROS.end(), cp);
  if (it == DECIMAL_DIGIT_ZEROS.begin()) return -1;
  const char32_t zero = *--it;
  return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The trimmed text with digits of every script written as ASCII digits and the underscores between
// digits removed; none when it holds any other non-ASCII character (which no number literal can
// contain) or a misplaced underscore.
std::optional<std::string> plain_number_text(std::string_view text) {
  const std::u32string trimmed(text::trim(std::u32string_view(text::decode_utf8(text))));
  std::string ascii;
  ascii.reserve(trimmed.size());
  for (char32_t cp : trimmed) {
    if (cp < 0x80) {
      ascii.push_back(static_cast<char>(cp));
      continue;
    }
    const int digit = decimal_digit_value(cp);
    if (digit < 0) return std::nullopt;
    ascii.push_back(static_cast<char>('0' + digit));
  }
  std::string out;
  out.reserve(ascii.size());
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    if (ascii[i] != '_') {
      out.push_back(ascii[i]);
      continue;
    }
    // One underscore, between two digits.
    if (i == 0 || i + 1 >= ascii.size() || !is_ascii_digit(ascii[i - 1]) || !is_ascii_digit(ascii[i + 1])) {
      return std::nullopt;
    }
  }
  return out;
}

PythonInt ok(std::int64_t value) { return {PythonInt::Status::ok, value}; }
constexpr PythonInt NOT_A_NUMBER{PythonInt::Status::not_a_number, 0};
constexpr PythonInt OUT_OF_RANGE{PythonInt::Status::out_of_range, 0};

}  // namespace

std::optional<double> python_float_text(std::string_view text) {
  const auto plain = plain_number_text(text);
  if (!plain) return std::nullopt;
  // The core reader takes decimal literals and inf/infinity/nan only (no hex, no "nan(...)").
  return parse_float(*plain);
}

std::optional<double> python_float(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return python_float_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

PythonInt python_int_text(std::string_view text) {
  const auto plain = plain_number_text(text);
  if (!plain) return NOT_A_NUMBER;
  std::size_t p = 0;
  if (p < plain->size() && ((*plain)[p] == '+' || (*plain)[p] == '-')) ++p;
  if (p == plain->size()) return NOT_A_NUMBER;
  for (std::size_t i = p; i < plain->size(); ++i) {
    if (!is_ascii_digit((*plain)[i])) return NOT_A_NUMBER;
  }
  if (const auto value = parse_int(*plain)) return ok(*value);
  return OUT_OF_RANGE;
}

PythonInt python_int(const Json& value) {
  if (value.is_boolean()) return ok(value.get<bool>() ? 1 : 0);
  // Unsigned first: nlohmann counts unsigned numbers as integers too.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return OUT_OF_RANGE;
    return ok(static_cast<std::int64_t>(v));
  }
  if (value.is_number_integer()) return ok(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return NOT_A_NUMBER;
    const double whole = std::trunc(d);
    // Every double below 2^63 in magnitude converts exactly; the rest (infinities included) cannot.
    if (!(whole < 9223372036854775808.0 && whole >= -9223372036854775808.0)) return OUT_OF_RANGE;
    return ok(static_cast<std::int64_t>(whole));
  }
  if (value.is_string()) return python_int_text(value.get_ref<const std::string&>());
  return NOT_A_NUMBER;
}

}  // namespace tavirel_api
