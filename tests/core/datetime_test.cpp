/*
 * Checks the date-time value type end to end. parse accepts a range of ISO-like spellings and
 * returns an empty optional for malformed or impossible ones, while from_isoformat is a stricter
 * reader that throws instead. to_api and to_iso write values back in two fixed forms. Comparison
 * goes by instant, so values with different offsets can be equal while same_form tells them apart.
 * Arithmetic, UTC conversion and Unix-second conversion are checked with worked values, including
 * times before 1970.
 */
#include <gtest/gtest.h>

#include "tavirel_api/core/datetime.hpp"

using tavirel_api::DateTime;

namespace {

TEST(DateTime, ParseAndWriteTable) {
  // Each row gives an input and its two expected renderings: api writes a zero offset as Z, iso
  // writes it as +00:00, and a value without an offset gets neither suffix.
  struct Case {
    const char* in;
    const char* api;
    const char* iso;
  };
  // The rows cover lower-case t and z, a space separator, missing seconds or time, fractions
  // padded to six digits or cut from seven, offsets without a colon or without minutes, a negative
  // zero offset read as UTC, leap days and an instant before the epoch.
  const Case cases[] = {
      {"2024-03-05T06:07:08+00:00", "2024-03-05T06:07:08Z", "2024-03-05T06:07:08+00:00"},
      {"2024-03-05T06:07:08Z", "2024-03-05T06:07:08Z", "2024-03-05T06:07:08+00:00"},
      {"2024-03-05t06:07:08z", "2024-03-05T06:07:08Z", "2024-03-05T06:07:08+00:00"},
      {"2024-03-05 06:07:08.5", "2024-03-05T06:07:08.500000", "2024-03-05T06:07:08.500000"},
      {"2024-03-05T06:07", "2024-03-05T06:07:00", "2024-03-05T06:07:00"},
      {"2024-03-05", "2024-03-05T00:00:00", "2024-03-05T00:00:00"},
      {"2024-02-29T23:59:59.999999-05:30", "2024-02-29T23:59:59.999999-05:30", "2024-02-29T23:59:59.999999-05:30"},
      {"2024-03-05T06:07:08.1234567+0800", "2024-03-05T06:07:08.123456+08:00", "2024-03-05T06:07:08.123456+08:00"},
      {"2024-03-05T06:07:08+08", "2024-03-05T06:07:08+08:00", "2024-03-05T06:07:08+08:00"},
      {"2024-03-05T06:07:08.000000-00:00", "2024-03-05T06:07:08Z", "2024-03-05T06:07:08+00:00"},
      {"2000-02-29T00:00:00", "2000-02-29T00:00:00", "2000-02-29T00:00:00"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250000Z", "1969-12-31T23:59:59.250000+00:00"},
  };
  for (const auto& c : cases) {
    const auto dt = DateTime::parse(c.in);
    ASSERT_TRUE(dt.has_value()) << c.in;
    EXPECT_EQ(dt->to_api(), c.api) << c.in;
    EXPECT_EQ(dt->to_iso(), c.iso) << c.in;
    // What is written reads back as the same value in the same form.
    const auto again = DateTime::parse(dt->to_api());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->same_form(*dt)) << c.in;
  }
  EXPECT_FALSE(DateTime::parse("2024-03-05")->has_offset());
  // Minus five hours thirty gives -(5*60+30) = -330 minutes.
  EXPECT_EQ(DateTime::parse("2024-03-05T06:07:08-05:30")->offset_minutes(), -330);
}

TEST(DateTime, RefusesTextThatIsNotADateTime) {
  // Each string breaks a different rule: February 29 in 2023 and 1900 (2000 is accepted above),
  // day or month out of range, year zero, hour 24, minute or second 60, single-digit fields, a dot
  // with no digits, offset hours or minutes out of range, a one-digit offset, surrounding spaces,
  // an unknown separator, a trailing T, a date without hyphens, empty text, a word and a doubled
  // Z.
  const char* cases[] = {
      "2023-02-29", "1900-02-29", "2023-04-31", "2023-13-01", "2023-00-10", "2023-01-00", "0000-01-01",
      "2023-01-01T24:00", "2023-01-01T23:60", "2023-01-01T23:59:60", "2023-01-01T1:00", "2023-1-01",
      "2023-01-01T10:00:00.", "2023-01-01T10:00:00+24:00", "2023-01-01T10:00:00+05:60", "2023-01-01T10:00:00+5",
      "2023-01-01T10:00:00 ", " 2023-01-01", "2023-01-01X10:00", "2023-01-01T", "20230101", "", "yesterday",
      "2023-01-01T10:00:00ZZ",
  };
  for (const char* c : cases) EXPECT_FALSE(DateTime::parse(c).has_value()) << c;
}

TEST(DateTime, ComparesInstantsAcrossOffsets) {
  const auto a = *DateTime::parse("2024-01-01T08:00:00+08:00");
  const auto b = *DateTime::parse("2024-01-01T00:00:00Z");
  // naive has no offset and falls one second after b's midnight.
  const auto naive = *DateTime::parse("2024-01-01T00:00:01");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.same_form(b));
  EXPECT_LT(b, naive);  // a time without offset counts as UTC
  EXPECT_EQ(a.to_utc().to_api(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(a.utc_micros(), b.utc_micros());
  // 1704067200 is 19723 days of 86400 seconds after 1970-01-01, which is 2024-01-01.
  EXPECT_EQ(b.unix_seconds(), 1704067200.0);
  // Adding 90.5 seconds to 08:00:00 gives 08:01:30.5, and the +08:00 offset is kept rather than
  // converted.
  EXPECT_EQ(a.plus_seconds(90.5).to_api(), "2024-01-01T08:01:30.500000+08:00");
  // One microsecond back from midnight borrows across the day, month and year.
  EXPECT_EQ(b.plus_seconds(-0.000001).to_api(), "2023-12-31T23:59:59.999999Z");
  // Dropping the offset keeps the wall-clock fields and removes the suffix.
  EXPECT_EQ(b.with_offset(std::nullopt).to_api(), "2024-01-01T00:00:00");
}

TEST(DateTime, FromUnixSecondsAndNow) {
  EXPECT_EQ(DateTime::from_unix_seconds(0).to_api(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(DateTime::from_unix_seconds(1.5).to_api(), "1970-01-01T00:00:01.500000Z");
  // Half a second before the epoch rolls the date back to 1969 with a positive fraction of .5.
  EXPECT_EQ(DateTime::from_unix_seconds(-0.5).to_api(), "1969-12-31T23:59:59.500000Z");
  // 951782400 is 11016 days after the epoch, which is 59 days into 2000, its leap day.
  EXPECT_EQ(DateTime::from_unix_seconds(951782400).to_api(), "2000-02-29T00:00:00Z");
  EXPECT_TRUE(DateTime::now_utc().has_offset());
  EXPECT_FALSE(DateTime::now_utc_naive().has_offset());
  // utc_now_iso must write UTC with an explicit +00:00 and be readable by parse.
  const std::string now = tavirel_api::utc_now_iso();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  const auto parsed = DateTime::parse(now);
  ASSERT_TRUE(parsed.has_value()) << now;
  EXPECT_EQ(parsed->offset_minutes(), 0);
}

TEST(DateTime, FromIsoformatAcceptsTheStoredForms) {
  struct Case {
    const char* text;
    const char* expected;  // written back in the stored form
  };
  // Accepted forms include hour-only times, separators other than T (one of them several bytes
  // long), three or six fraction digits, an all-zero fraction dropped on output, and offsets
  // written as hh:mm or hh:mm:00.
  const Case cases[] = {
      {"2024-03-01", "2024-03-01T00:00:00"},
      {"2024-03-01T08", "2024-03-01T08:00:00"},
      {"2024-03-01T08:15", "2024-03-01T08:15:00"},
      {"2024-03-01 08:15:30", "2024-03-01T08:15:30"},
      {"2024-03-01x08:15:30", "2024-03-01T08:15:30"},
      {"2024-03-01\xE6\x97\xA5" "08:15:30", "2024-03-01T08:15:30"},
      {"2024-03-01T08:15:30.123", "2024-03-01T08:15:30.123000"},
      {"2024-03-01T08:15:30.123456", "2024-03-01T08:15:30.123456"},
      {"2024-03-01T08:15:30.000000", "2024-03-01T08:15:30"},
      {"2024-03-01T08:15:30+00:00", "2024-03-01T08:15:30+00:00"},
      {"2024-03-01T08:15:30.123456-05:30", "2024-03-01T08:15:30.123456-05:30"},
      {"2024-03-01T08+08:00", "2024-03-01T08:00:00+08:00"},
      {"2024-03-01T08:15:30+08:00:00", "2024-03-01T08:15:30+08:00"},
      {"2024-02-29T00:00:00", "2024-02-29T00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTime::from_isoformat(c.text).to_iso(), c.expected) << c.text;
}

TEST(DateTime, FromIsoformatRefusesOtherForms) {
  // parse accepts some of these (Z, +0800, +08, seven fraction digits) but from_isoformat does
  // not. Also refused: one or five fraction digits, a four-digit fraction before an offset, an
  // offset with non-zero seconds, spaces around the offset, and a hyphen where a colon belongs.
  const char* refused[] = {
      "",
      "2024-03-01T08:15:30Z",
      "2024-03-01T08:15:30z",
      "2024-03-01T",
      "2024-3-01",
      "20240301",
      "2024-03-01T8:15",
      "2024-03-01T08:15:30.1",
      "2024-03-01T08:15:30.12345",
      "2024-03-01T08:15:30.1234567",
      "2024-03-01T08:15:30.5000+08:00",
      "2024-03-01T08:15:30.",
      "2024-03-01T24:00:00",
      "2024-03-01T08:60",
      "2024-02-30",
      "0000-01-01",
      "2024-03-01T08:15:30+0800",
      "2024-03-01T08:15:30+08",
      "2024-03-01T08:15:30+08:00:30",
      "2024-03-01T08:15:30 +08:00",
      "2024-03-01T08:15:30+08:00 ",
      "2024-03-01T08-15",
  };
  for (const char* text : refused) EXPECT_THROW(DateTime::from_isoformat(text), std::invalid_argument) << text;
}

}  // namespace
