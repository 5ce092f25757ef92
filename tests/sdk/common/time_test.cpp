/*
 * Checks the Time value type from each side a caller meets. The default value is year one at
 * midnight UTC, and text output covers years beyond four digits and offsets beyond two hour
 * digits. It also covers parse-then-format round trips and the texts parsing refuses. Ordering
 * compares instants, while == also compares the offset. Add and Sub clamp instead of wrapping at
 * the extremes, Now carries the host's local offset, and FromCivil rolls out-of-range fields over.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "sdk/common/time.hpp"

namespace morva::sdk {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Time, ZeroValueIsYearOneMidnightUTC) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  // 719,162 days separate 0001-01-01 from 1970-01-01; times 86,400 seconds gives 62,135,596,800
  // seconds before the Unix epoch.
  EXPECT_EQ(zero.Unix(), -62'135'596'800);
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(*parsed, zero);
  // The same instant written in another offset is still the zero instant.
  auto shifted = Time::Parse("0001-01-01T01:00:00+01:00");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_TRUE(shifted->IsZero());
  // The Unix epoch is an ordinary instant; only year one at midnight counts as zero.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

// Wide values stay writable: year 10000 gets five digits, year -1 becomes "-0001", and offset
// hours take three digits when needed.
TEST(Time, FormatOutsideTheFourDigitYearsAndOfWideOffsets) {
  // Worked cases: an offset of 100h30m is 361,800 s, so the epoch reads four days and 4h30m later;
  // 3661 s reads 01:01:00, not 01:01:01, because only whole minutes of offset are applied; -59 s
  // leaves no offset and prints Z, and 10 ns prints as .00000001 with trailing zeros trimmed.
  struct Case {
    Time t;
    const char* out;
  } cases[] = {
      {Time::FromCivil(10000, 1, 1), "10000-01-01T00:00:00Z"},
      {Time::FromCivil(-1, 12, 31, 23, 59, 59, 5), "-0001-12-31T23:59:59.000000005Z"},
      {Time::FromUnix(0, 0, 100 * 3600 + 30 * 60), "1970-01-05T04:30:00+100:30"},
      {Time::FromUnix(0, 0, -(99 * 3600 + 59 * 60)), "1969-12-27T20:01:00-99:59"},
      {Time::FromUnix(0, 0, 3661), "1970-01-01T01:01:00+01:01"},  // whole minutes of offset
      {Time::FromUnix(0, 10, -59), "1970-01-01T00:00:00.00000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.Format(), c.out);
}

// Output differs from input only by normalisation: lower-case t and z become upper case, trailing
// fraction zeros are trimmed (.120 to .12, .000 dropped) and digits past the ninth are cut, not
// rounded.
TEST(Time, ParseAndFormatRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
    // Seconds since the epoch, independent of the offset: 15:04:05+07:00 is 08:04:05Z, or
    // 1136189045, while the same wall clock in Z is 25,200 s later, 1136214245.
    std::int64_t unix;
    // Fraction of the second in nanoseconds.
    std::int32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0},
      {"2006-01-02T15:04:05.123456789+07:00", "2006-01-02T15:04:05.123456789+07:00", 1136189045, 123456789},
      {"2006-01-02T15:04:05.120+07:00", "2006-01-02T15:04:05.12+07:00", 1136189045, 120000000},
      {"2006-01-02T15:04:05.000Z", "2006-01-02T15:04:05Z", 1136214245, 0},
      {"2006-01-02t15:04:05z", "2006-01-02T15:04:05Z", 1136214245, 0},
      {"2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05.123456789Z", 1136214245, 123456789},
      {"2006-01-02T15:04:05-00:30", "2006-01-02T15:04:05-00:30", 1136216045, 0},
      {"2024-02-29T23:59:59.000000001-23:59", "2024-02-29T23:59:59.000000001-23:59", 1709337539, 1},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", -1, 500000000},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      {"0000-03-01T00:00:00Z", "0000-03-01T00:00:00Z", -62162035200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->Format(), c.out);
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->Nanosecond(), c.nanos);
    // Formatting and parsing again must give a value equal under ==, so the offset survives the
    // text as well.
    auto again = Time::Parse(t->Format());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *t);
  }
}

// Only the full form is accepted: date, T, time, an optional non-empty fraction and Z or a signed
// hh:mm offset, with calendar-valid fields.
TEST(Time, ParseRefusesMalformedTexts) {
  const char* bad[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",             // no offset
      "2006-01-02 15:04:05Z",            // space separator
      "2006-01-02T15:04:05+0700",        // offset without colon
      "2006-01-02T15:04:05+07",          // short offset
      "2006-01-02T15:04:05.Z",           // empty fraction
      "2006-01-02T15:04:05Zjunk",        // trailing text
      "2006-13-02T15:04:05Z",            // month
      "2006-00-02T15:04:05Z",            // month
      "2023-02-29T00:00:00Z",            // not a leap year
      "1900-02-29T00:00:00Z",            // not a leap year
      "2006-04-31T00:00:00Z",            // day
      "2006-01-02T24:00:00Z",            // hour
      "2006-01-02T15:60:00Z",            // minute
      "2006-01-02T15:04:60Z",            // leap second
      "2006-01-02T15:04:05+24:00",       // offset hour
      "2006-01-02T15:04:05+07:60",       // offset minute
      "20O6-01-02T15:04:05Z",            // letter in the year
      "+2006-01-02T15:04:05Z",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(Time::Parse(text).has_value()) << text;
  }
  // 2000 is divisible by 400 and so is a leap year, unlike 1900 and 2023 above.
  EXPECT_TRUE(Time::Parse("2000-02-29T00:00:00Z").has_value());
}

// Equal, Before and After compare the instant; == also compares the offset, so 10:00Z and
// 12:00+02:00 are Equal but not ==.
TEST(Time, ComparisonIgnoresOffsetEqualityKeepsIt) {
  auto utc = Time::Parse("2020-05-01T10:00:00Z").value();
  auto paris = Time::Parse("2020-05-01T12:00:00+02:00").value();
  EXPECT_TRUE(utc.Equal(paris));
  EXPECT_FALSE(utc == paris);
  // UTC() keeps the instant and sets the offset to zero, making the value == to the one parsed
  // with Z.
  EXPECT_EQ(paris.UTC(), utc);
  auto later = utc.Add(nanoseconds(1));
  EXPECT_TRUE(utc.Before(later));
  EXPECT_TRUE(later.After(paris));
  EXPECT_FALSE(utc.After(paris));
  EXPECT_EQ(later.Sub(utc), nanoseconds(1));
  // Sub is signed: the earlier minus the later is negative.
  EXPECT_EQ(utc.Sub(later), nanoseconds(-1));
}

TEST(Time, AddCarriesAndSaturates) {
  auto t = Time::Parse("2020-12-31T23:59:59.999999999Z").value();
  // One nanosecond past 23:59:59.999999999 carries into the seconds, the day and the year.
  EXPECT_EQ(t.Add(nanoseconds(1)).Format(), "2021-01-01T00:00:00Z");
  EXPECT_EQ(t.Add(seconds(-86400)).Format(), "2020-12-30T23:59:59.999999999Z");

  const auto max = nanoseconds::max();
  const auto min = nanoseconds::min();
  // Far points: adding the largest duration again and again never wraps.
  Time far = Time::FromUnix(std::numeric_limits<std::int64_t>::max(), 999'999'999);
  EXPECT_TRUE(far.Add(max).Equal(far));
  EXPECT_TRUE(far.Add(nanoseconds(1)).Equal(far));
  EXPECT_FALSE(far.Add(max).Before(far));
  Time early = Time::FromUnix(std::numeric_limits<std::int64_t>::min());
  for (int i = 0; i < 10; ++i) early = early.Add(min);  // about 2920 years further: the lowest instant
  EXPECT_TRUE(early.Add(seconds(-1)).Equal(early));
  EXPECT_TRUE(early.Add(min).Equal(early));
  // From the zero value, neither extreme duration reaches a bound, so the result moves in the
  // expected direction.
  EXPECT_TRUE(Time().Add(max).After(Time()));
  EXPECT_TRUE(Time().Add(min).Before(Time()));
  // The span between the two extremes exceeds what nanoseconds can hold, so Sub clamps to max and
  // min.
  EXPECT_EQ(far.Sub(early), max);
  EXPECT_EQ(early.Sub(far), min);
  // Out of the four-digit year range: not writable as text.
  EXPECT_FALSE(far.InTextRange());
  // Year one lies inside the writable range.
  EXPECT_TRUE(Time().InTextRange());
}

TEST(Time, NowCarriesTheLocalOffset) {
  Time now = Time::Now();
  std::time_t secs = now.Unix();
  std::tm local{};
  ASSERT_NE(localtime_r(&secs, &local), nullptr);
  // tm_gmtoff from localtime_r for the same second is the host's offset at that instant.
  EXPECT_EQ(now.OffsetSeconds(), local.tm_gmtoff);
  EXPECT_TRUE(Time::Parse(now.Format()).value().Equal(now));
}

TEST(Time, FromCivilNormalisesFields) {
  // Month 13 rolls into January of the next year; day 0 is the last day of the month before, 28
  // February since 2021 is not a leap year.
  EXPECT_EQ(Time::FromCivil(2020, 13, 1).Format(), "2021-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromCivil(2021, 3, 0).Format(), "2021-02-28T00:00:00Z");
  EXPECT_EQ(Time::FromCivil(2021, 1, 1, 0, 0, 0, 0, 3600).Format(), "2021-01-01T00:00:00+01:00");
  // Midnight at +01:00 is 23:00 UTC the day before: 1609459200, which is 2021-01-01T00:00Z, minus
  // 3600.
  EXPECT_EQ(Time::FromCivil(2021, 1, 1, 0, 0, 0, 0, 3600).Unix(), 1609455600);
}

}  // namespace
}  // namespace morva::sdk
