/*
 * Implements DateTime on one count of wall-clock microseconds since 1970 plus an optional offset
 * in minutes; the UTC instant is derived by subtracting the offset. parse reads the lenient ISO
 * form and returns none on any mismatch, while from_isoformat reads the stricter stored form and
 * throws; both check the fields before building the count. format splits the count back into date
 * and clock with floor division, so readings before 1970 still land on the right day.
 */
#include "tavirel_api/core/datetime.hpp"

#include <cmath>
#include <cstdio>

namespace tavirel_api {
namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;
// Years are limited to 1..9999 by the parsers, so a day count times this value stays far inside
// int64.
constexpr std::int64_t kUsPerDay = 86'400 * kUsPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day comes last; January and February belong to the
  // year before, so 2000-02-29 becomes day 365 of the March-based year 1999.
  y -= m <= 2;
  // 400-year eras repeat exactly (146097 days); subtracting 399 first makes the division round
  // down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The subtraction shifts the origin so 1970-01-01 comes out as 0: era 4 gives 584388 days, the
  // day of era 135080, and the sum minus 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Inverse of days_from_civil with the same March-based year, which is why the year is raised by
// one when the month ends up as January or February; 0 gives 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year of the era from the day of the era, taking out the leap days of the 4-, 100- and 400-year
  // cycles; the last term only matters on an era's final day.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; every caller checks the month before asking.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity, unlike '/': one microsecond before 1970 gives day -1
// (1969-12-31) instead of day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // On failure pos and out are left as they were.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// HH, HH:MM, HH:MM:SS or HH:MM:SS.fff / .ffffff: the whole of `s`.
bool read_clock(std::string_view s, int& hour, int& minute, int& second, int& micros) {
  // Missing parts stay zero, so "07" reads as 07:00:00.000000.
  hour = minute = second = micros = 0;
  std::size_t p = 0;
  if (!read_digits(s, p, 2, hour)) return false;
  if (p == s.size()) return true;
  if (s[p++] != ':' || !read_digits(s, p, 2, minute)) return false;
  if (p == s.size()) return true;
  if (s[p++] != ':' || !read_digits(s, p, 2, second)) return false;
  if (p == s.size()) return true;
  if (s[p++] != '.') return false;
  const std::size_t digits = s.size() - p;
  // The fraction must run to the end of s and have 3 or 6 digits; ".123" becomes 123000
  // microseconds.
  if ((digits != 3 && digits != 6) || !read_digits(s, p, digits, micros)) return false;
  if (digits == 3) micros *= 1000;
  return true;
}

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
  // Only the lead byte is looked at; continuation bytes are not checked.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

[[noreturn]] void invalid_isoformat(std::string_view text) {
  throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
}

std::int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Seconds to whole microseconds, half to even, as timedelta and fromtimestamp round.
std::int64_t seconds_to_micros(double seconds) {
  // modf keeps the whole seconds exact and rounds only the fraction; a negative value keeps its
  // sign in both parts, so -1.5 gives -1,500,000.
  double whole = 0;
  const double frac = std::modf(seconds, &whole);
  return static_cast<std::int64_t>(whole) * kUsPerSecond + static_cast<std::int64_t>(std::nearbyint(frac * 1e6));
}

}  // namespace

DateTime DateTime::now_utc() { return {now_micros(), 0}; }
DateTime DateTime::now_utc_naive() { return {now_micros(), std::nullopt}; }
DateTime DateTime::from_unix_seconds(double seconds) { return {seconds_to_micros(seconds), 0}; }

std::int64_t DateTime::utc_micros() const {
  // The reading is local, so subtracting the offset gives UTC: 10:00 at +02:00 (120 minutes) is
  // 08:00 UTC; no offset subtracts nothing.
  return local_us_ - static_cast<std::int64_t>(offset_.value_or(0)) * 60 * kUsPerSecond;
}

// The offset is kept; only the wall-clock reading moves.
DateTime DateTime::plus_seconds(double seconds) const { return {local_us_ + seconds_to_micros(seconds), offset_}; }

std::optional<DateTime> DateTime::parse(std::string_view s) {
  std::size_t p = 0;
  int year = 0, month = 0, day = 0;
  // The date must be exactly four year digits, '-', two month digits, '-', two day digits.
  if (!read_digits(s, p, 4, year) || p >= s.size() || s[p++] != '-' || !read_digits(s, p, 2, month) ||
      p >= s.size() || s[p++] != '-' || !read_digits(s, p, 2, day))
    return std::nullopt;
  // Checks the range, including leap years: 2023-02-29 is refused and 2024-02-29 accepted.
  if (year < 1 || month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month))
    return std::nullopt;
  std::int64_t us = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kUsPerDay;
  // A date alone is midnight with no offset.
  if (p == s.size()) return DateTime(us, std::nullopt);

  const char sep = s[p++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  int hour = 0, minute = 0, second = 0, micros = 0;
  if (!read_digits(s, p, 2, hour) || p >= s.size() || s[p++] != ':' || !read_digits(s, p, 2, minute))
    return std::nullopt;
  // Seconds are optional, and a fraction is only looked for after seconds.
  if (p < s.size() && s[p] == ':') {
    ++p;
    if (!read_digits(s, p, 2, second)) return std::nullopt;
    if (p < s.size() && s[p] == '.') {
      ++p;
      std::size_t digits = 0;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        // Digits past the sixth are dropped (truncated, not rounded).
        if (digits < 6) micros = micros * 10 + (s[p] - '0');
        ++digits;
        ++p;
      }
      if (digits == 0) return std::nullopt;
      // Pads a short fraction to microseconds: ".5" gives 500000.
      for (std::size_t i = digits; i < 6; ++i) micros *= 10;
    }
  }
  // Checked after reading, so 24:00 and a second of 60 are refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  us += ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * kUsPerSecond + micros;

  std::optional<int> offset;
  if (p < s.size()) {
    const char c = s[p++];
    if (c == 'Z' || c == 'z') {
      offset = 0;
    } else if (c == '+' || c == '-') {
      int oh = 0, om = 0;
      if (!read_digits(s, p, 2, oh)) return std::nullopt;
      // Offset minutes may follow with or without a colon: "+0530" and "+05:30" give 330, and
      // "+05" at the end gives 300.
      if (p < s.size()) {
        if (s[p] == ':') ++p;
        if (!read_digits(s, p, 2, om)) return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      // The sign covers the whole offset: "-03:30" is -210 minutes.
      offset = (c == '-' ? -1 : 1) * (oh * 60 + om);
    } else {
      return std::nullopt;
    }
  }
  // Anything left over, such as a second offset, makes the text invalid.
  if (p != s.size()) return std::nullopt;
  return DateTime(us, offset);
}

DateTime DateTime::from_isoformat(std::string_view text) {
  std::size_t p = 0;
  int year = 0, month = 0, day = 0;
  if (!read_digits(text, p, 4, year) || p >= text.size() || text[p++] != '-' || !read_digits(text, p, 2, month) ||
      p >= text.size() || text[p++] != '-' || !read_digits(text, p, 2, day))
    invalid_isoformat(text);
  if (year < 1 || month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month))
    invalid_isoformat(text);
  const std::int64_t midnight =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kUsPerDay;
  if (p == text.size()) return DateTime(midnight, std::nullopt);

  // One separator character, of any kind.
  const std::size_t time_start = p + utf8_length(static_cast<unsigned char>(text[p]));
  if (time_start >= text.size()) invalid_isoformat(text);
  std::string_view time = text.substr(time_start);

  std::optional<int> offset;
  // The date's hyphens were consumed already, so the first sign here starts the offset.
  const std::size_t sign_pos = time.find_first_of("+-");
  if (sign_pos != std::string_view::npos) {
    const std::string_view tz = time.substr(sign_pos + 1);
    int oh = 0, om = 0, os = 0, ous = 0;
    // After the sign, only HH:MM, HH:MM:SS or HH:MM:SS.ffffff (5, 8 or 15 characters) pass; the
    // 3-digit fraction read_clock allows is excluded by length.
    if ((tz.size() != 5 && tz.size() != 8 && tz.size() != 15) || !read_clock(tz, oh, om, os, ous))
      invalid_isoformat(text);
    // An offset is kept in whole minutes; no stored text has seconds in its offset.
    if (oh > 23 || om > 59 || os != 0 || ous != 0) invalid_isoformat(text);
    offset = (time[sign_pos] == '-' ? -1 : 1) * (oh * 60 + om);
    // The clock is whatever precedes the sign.
    time = time.substr(0, sign_pos);
  }
  int hour = 0, minute = 0, second = 0, micros = 0;
  if (!read_clock(time, hour, minute, second, micros) || hour > 23 || minute > 59 || second > 59)
    invalid_isoformat(text);
  return DateTime(midnight + ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * kUsPerSecond + micros,
                  offset);
}

std::string DateTime::format(bool z_for_utc) const {
  // Floor division keeps rest within one day, from zero upward, even for negative readings.
  const std::int64_t days = floor_div(local_us_, kUsPerDay);
  const std::int64_t rest = local_us_ - days * kUsPerDay;
  const Civil c = civil_from_days(days);
  const auto secs = static_cast<int>(rest / kUsPerSecond);
  const auto micros = static_cast<int>(rest % kUsPerSecond);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                        c.day, secs / 3600, secs / 60 % 60, secs % 60);
  std::string out(buf, static_cast<std::size_t>(n));
  // The fraction is written only when non-zero, always with six digits.
  if (micros != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06d", micros);
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (offset_) {
    // A zero offset is written "Z" only when asked; otherwise ±HH:MM, so -210 becomes "-03:30".
    if (*offset_ == 0 && z_for_utc) {
      out += 'Z';
    } else {
      const int a = *offset_ < 0 ? -*offset_ : *offset_;
      n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", *offset_ < 0 ? '-' : '+', a / 60, a % 60);
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return out;
}

std::string DateTime::to_api() const { return format(true); }
std::string DateTime::to_iso() const { return format(false); }

std::string utc_now_iso() { return DateTime::now_utc().to_iso(); }

}  // namespace tavirel_api
