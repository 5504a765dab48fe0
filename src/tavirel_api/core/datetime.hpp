#pragma once
// A date-time that keeps "no offset" apart from "offset", to the microsecond.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavirel_api {

class DateTime {
 public:
  DateTime() = default;
  // `local_us`: microseconds since 1970-01-01T00:00:00 of the wall-clock reading;
  // `offset_minutes`: the offset from UTC, or none for a time given without one.
  DateTime(std::int64_t local_us, std::optional<int> offset_minutes)
      : local_us_(local_us), offset_(offset_minutes) {}

  static DateTime now_utc();             // with the UTC offset
  static DateTime now_utc_naive();       // UTC reading without an offset
  static DateTime from_unix_seconds(double seconds);  // UTC, with offset

  // ISO-8601: YYYY-MM-DD, T or space, HH:MM[:SS[.fraction]], optional Z or +HH:MM/-HH:MM;
  // a date alone is midnight. Returns none when the text does not fit.
  static std::optional<DateTime> parse(std::string_view text);
  // The stricter form stored texts are read in: a date alone (midnight), or the date, one
  // separator character of any kind and HH, HH:MM, HH:MM:SS or HH:MM:SS with exactly 3 or 6
  // fraction digits, then optionally +HH:MM / -HH:MM (a seconds part of the offset must be zero).
  // No "Z". The offset, or its absence, is kept. Throws std::invalid_argument.
  static DateTime from_isoformat(std::string_view text);

  bool has_offset() const { return offset_.has_value(); }
  std::optional<int> offset_minutes() const { return offset_; }
  std::int64_t local_micros() const { return local_us_; }
  // Microseconds since the epoch in UTC (a time without offset is taken as UTC).
  std::int64_t utc_micros() const;
  double unix_seconds() const { return static_cast<double>(utc_micros()) / 1e6; }

  DateTime with_offset(std::optional<int> offset_minutes) const { return {local_us_, offset_minutes}; }
  DateTime to_utc() const { return {utc_micros(), 0}; }
  DateTime plus_seconds(double seconds) const;

  // API form: seconds always, ".ffffff" only when non-zero, "Z" for UTC, "+HH:MM" otherwise.
  std::string to_api() const;
  // isoformat() form: like to_api but UTC is written "+00:00".
  std::string to_iso() const;

  bool operator==(const DateTime& o) const { return utc_micros() == o.utc_micros(); }
  auto operator<=>(const DateTime& o) const { return utc_micros() <=> o.utc_micros(); }
  bool same_form(const DateTime& o) const { return local_us_ == o.local_us_ && offset_ == o.offset_; }

 private:
  std::string format(bool z_for_utc) const;
  std::int64_t local_us_ = 0;
  std::optional<int> offset_;
};

// Current UTC time in isoformat() form with "+00:00", as log lines and stored texts use.
std::string utc_now_iso();

}  // namespace tavirel_api
