/*
 * Implements Time, an instant held as seconds since 0001-01-01 plus normalised nanoseconds.
 * Intermediate sums are done in 128 bits, so results are clamped instead of overflowing. Every
 * constructor ends in SplitTotal, which clamps the total and splits it with floor division. Civil
 * dates are converted by era-based day arithmetic around the Unix epoch, and the offset only
 * changes how the instant is shown. Format and Parse handle the RFC 3339 text, writing and reading
 * fixed character positions.
 */
#include "sdk/common/time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace morva::sdk {
namespace {

__extension__ typedef __int128 i128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr std::int64_t kUnixToInternal = 62'135'596'800;

// Rounds toward negative infinity, unlike C++'s /, which truncates: FloorDiv(-1, 400) is -1, not
// 0.
i128 FloorDiv(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
i128 DaysFromCivil(i128 y, int m, int d) {
  // Years start in March so the leap day falls last; January and February count in the previous
  // year.
  y -= m <= 2 ? 1 : 0;
  const i128 era = FloorDiv(y, 400);
  const i128 yoe = y - era * 400;                                   // [0, 399]
  const i128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  // An era is 400 years, 146097 days. 719468 is the day count from 0000-03-01 to 1970-01-01: for
  // 1970-01-01 the sum before the subtraction is exactly 719468.
  return era * 146'097 + doe - 719'468;
}

struct Civil {
  i128 year;
  int month;
  int day;
};

// Inverse of DaysFromCivil: split days since 0000-03-01 into era and day of era, then recover the
// year, day of year and a March-based month. For example, z = 0 gives 1970-01-01.
Civil CivilFromDays(i128 z) {
  z += 719'468;
  const i128 era = FloorDiv(z, 146'097);
  const i128 doe = z - era * 146'097;
  const i128 yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const i128 y = yoe + era * 400;
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i128 mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool IsLeap(i128 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, i128 year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

constexpr i128 kMinTotal = static_cast<i128>(std::numeric_limits<std::int64_t>::min()) * kNanosPerSecond;
constexpr i128 kMaxTotal =
    static_cast<i128>(std::numeric_limits<std::int64_t>::max()) * kNanosPerSecond + (kNanosPerSecond - 1);

// The instant of `total` nanoseconds since 0001-01-01T00:00:00Z, saturated to
// the representable range.
void SplitTotal(i128 total, std::int64_t& seconds, std::int32_t& nanos) {
  if (total < kMinTotal) total = kMinTotal;
  if (total > kMaxTotal) total = kMaxTotal;
  // Floor division keeps nanos in 0..999999999 for negative totals: a total of -1 gives seconds -1
  // and nanos 999999999.
  const i128 s = FloorDiv(total, kNanosPerSecond);
  seconds = static_cast<std::int64_t>(s);
  nanos = static_cast<std::int32_t>(total - s * kNanosPerSecond);
}

// ok is only ever cleared: a non-digit or a position past the end clears it and yields 0, so
// several calls can share one flag that is checked once.
int Digits(std::string_view s, std::size_t pos, std::size_t n, bool& ok) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = pos + i < s.size() ? s[pos + i] : '\0';
    if (c < '0' || c > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

std::unexpected<Error> ParseError(std::string_view text, std::string_view why) {
  return Fail(Error::Plain(fmt::format("parsing time \"{}\": {}", text, why)));
}

}  // namespace

Time Time::FromCivil(std::int64_t year, int month, int day, int hour, int minute, int second,
                     std::int64_t nanosecond, std::int32_t offsetSeconds) {
  i128 y = year;
  i128 m0 = static_cast<i128>(month) - 1;
  y += FloorDiv(m0, 12);
  // Month 13 gives m0 12 and carries one year, leaving m0 0 (January); month 0 gives m0 -1 and
  // borrows one year, leaving m0 11 (December).
  m0 -= FloorDiv(m0, 12) * 12;
  // Day and time fields are added as plain offsets from the first of the month, so day 32 of
  // January lands on 1 February.
  const i128 days = DaysFromCivil(y, static_cast<int>(m0) + 1, 1) + (static_cast<i128>(day) - 1);
  // kUnixToInternal / 86400 is 719162 days, turning Unix days into days since 0001-01-01. The
  // offset is subtracted because the civil fields are local to it.
  const i128 secs = (days + kUnixToInternal / kSecondsPerDay) * kSecondsPerDay + static_cast<i128>(hour) * 3600 +
                    static_cast<i128>(minute) * 60 + second - offsetSeconds;
  Time t;
  SplitTotal(secs * kNanosPerSecond + nanosecond, t.seconds_, t.nanos_);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanoseconds, std::int32_t offsetSeconds) {
  Time t;
  // Any nanosecond count, even a negative one, is folded into the seconds by SplitTotal.
  SplitTotal((static_cast<i128>(seconds) + kUnixToInternal) * kNanosPerSecond + nanoseconds, t.seconds_, t.nanos_);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp, std::int32_t offsetSeconds) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns, offsetSeconds);
}

Time Time::FromUnixLocal(std::int64_t seconds) {
  std::int32_t offset = 0;
  std::tm local{};
  const auto secs = static_cast<std::time_t>(seconds);
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return FromUnix(seconds, 0, offset);
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  const std::time_t secs = ts.tv_sec;
  std::int32_t offset = 0;
  // The offset is taken for this very second, so it follows daylight-saving changes; if
  // localtime_r fails it stays 0.
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return FromUnix(ts.tv_sec, ts.tv_nsec, offset);
}

std::int64_t Time::Unix() const {
  // This guard keeps the subtraction above the int64 minimum; earlier instants report that
  // minimum.
  if (seconds_ < std::numeric_limits<std::int64_t>::min() + kUnixToInternal) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return seconds_ - kUnixToInternal;
}

Time Time::In(std::int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  SplitTotal(static_cast<i128>(seconds_) * kNanosPerSecond + nanos_ + d.count(), t.seconds_, t.nanos_);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  // Two extreme instants can differ by more than int64 nanoseconds (about 292 years), hence the
  // clamp.
  i128 diff = (static_cast<i128>(seconds_) - u.seconds_) * kNanosPerSecond + (nanos_ - u.nanos_);
  constexpr i128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
  if (diff < lo) diff = lo;
  if (diff > hi) diff = hi;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(diff));
}

int Time::Compare(const Time& u) const {
  if (seconds_ != u.seconds_) return seconds_ < u.seconds_ ? -1 : 1;
  if (nanos_ != u.nanos_) return nanos_ < u.nanos_ ? -1 : 1;
  return 0;
}

bool Time::InTextRange() const {
  // Offsets with seconds are written in whole minutes (see Format).
  const std::int32_t offset = offset_ / 60 * 60;
  const i128 local = static_cast<i128>(seconds_) + offset - kUnixToInternal;
  const Civil c = CivilFromDays(FloorDiv(local, kSecondsPerDay));
  return c.year >= 0 && c.year <= 9999;
}

namespace {

// `n` as exactly `width` decimal digits (n < 10^width).
void PutDigits(char* out, std::uint32_t n, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
}

// ".fraction" without its trailing zeros (none for 0), then "Z" or the offset
// in whole minutes.
void AppendFractionAndOffset(std::string& out, std::int32_t nanos, std::int32_t offset) {
  if (nanos != 0) {
    char frac[10];
    frac[0] = '.';
    PutDigits(frac + 1, static_cast<std::uint32_t>(nanos), 9);
    // n counts the dot plus nine digits, and trailing zeros are trimmed: 120000000 gives ".12". A
    // nonzero digit always exists because nanos != 0.
    int n = 10;
    while (frac[n - 1] == '0') --n;
    out.append(frac, static_cast<std::size_t>(n));
  }
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const std::int32_t a = offset < 0 ? -offset : offset;
  // Over 99 hours does not fit two digits, so fmt writes the full hour count.
  if (a / 3600 > 99) {
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    return;
  }
  char zone[6];
  zone[0] = offset < 0 ? '-' : '+';
  PutDigits(zone + 1, static_cast<std::uint32_t>(a / 3600), 2);
  zone[3] = ':';
  // Offset -19800 gives a = 19800, hours 5 and minutes 30, written "-05:30".
  PutDigits(zone + 4, static_cast<std::uint32_t>(a / 60 % 60), 2);
  out.append(zone, 6);
}

}  // namespace

std::string Time::Format() const {
  // The text carries whole minutes of offset; the instant is kept exact.
  const std::int32_t offset = offset_ / 60 * 60;
  const i128 local = static_cast<i128>(seconds_) + offset - kUnixToInternal;
  const i128 days = FloorDiv(local, kSecondsPerDay);
  // days is floored, so sod stays within 0..86399 before 1970: Unix -1 at offset 0 gives days -1
  // and sod 86399, that is 1969-12-31T23:59:59.
  const auto sod = static_cast<std::int64_t>(local - days * kSecondsPerDay);
  const Civil c = CivilFromDays(days);

  const auto year = static_cast<std::int64_t>(c.year);
  // Years outside 0..9999 take the fmt path; year -5 writes "-0005".
  if (year < 0 || year > 9999) {
    std::string out;
    if (year >= 0) {
      fmt::format_to(std::back_inserter(out), "{:04d}", year);
    } else {
      fmt::format_to(std::back_inserter(out), "-{:04d}", -year);
    }
    fmt::format_to(std::back_inserter(out), "-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, sod / 3600,
                   sod / 60 % 60, sod % 60);
    AppendFractionAndOffset(out, nanos_, offset);
    return out;
  }
  // The common case, digit by digit: cache entries are checked against this
  // text one by one when a store is read.
  char buf[20];
  PutDigits(buf, static_cast<std::uint32_t>(year), 4);
  buf[4] = '-';
  PutDigits(buf + 5, static_cast<std::uint32_t>(c.month), 2);
  buf[7] = '-';
  PutDigits(buf + 8, static_cast<std::uint32_t>(c.day), 2);
  buf[10] = 'T';
  PutDigits(buf + 11, static_cast<std::uint32_t>(sod / 3600), 2);
  buf[13] = ':';
  PutDigits(buf + 14, static_cast<std::uint32_t>(sod / 60 % 60), 2);
  buf[16] = ':';
  PutDigits(buf + 17, static_cast<std::uint32_t>(sod % 60), 2);
  std::string out;
  out.reserve(35);
  out.append(buf, 19);
  AppendFractionAndOffset(out, nanos_, offset);
  return out;
}

Result<Time> Time::Parse(std::string_view text) {
  bool ok = true;
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20) return ParseError(text, "too short for RFC 3339");
  const int year = Digits(text, 0, 4, ok);
  const int month = Digits(text, 5, 2, ok);
  const int day = Digits(text, 8, 2, ok);
  const int hour = Digits(text, 11, 2, ok);
  const int minute = Digits(text, 14, 2, ok);
  const int second = Digits(text, 17, 2, ok);
  if (!ok || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return ParseError(text, "not in RFC 3339 form");
  }
  if (month < 1 || month > 12) return ParseError(text, "month out of range");
  // The leap check uses the parsed year: 2024-02-29 passes, 2023-02-29 fails.
  if (day < 1 || day > DaysIn(month, year)) return ParseError(text, "day out of range");
  if (hour > 23) return ParseError(text, "hour out of range");
  if (minute > 59) return ParseError(text, "minute out of range");
  if (second > 59) return ParseError(text, "second out of range");

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = kNanosPerSecond;
    // Each digit is one decimal place further, so ".5" adds 5×10^8. Once scale reaches 1, later
    // digits are consumed but add nothing.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 1) {
        scale /= 10;
        nanos += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return ParseError(text, "empty fraction");
  }
  if (pos >= text.size()) return ParseError(text, "missing zone offset");

  std::int32_t offset = 0;
  const char z = text[pos];
  if (z == 'Z' || z == 'z') {
    ++pos;
  } else if (z == '+' || z == '-') {
    // Digits treats positions past the end as non-digits, so these reads precede the length check
    // and still fail through ok.
    const int oh = Digits(text, pos + 1, 2, ok);
    const int om = Digits(text, pos + 4, 2, ok);
    if (!ok || pos + 6 > text.size() || text[pos + 3] != ':') return ParseError(text, "bad zone offset");
    if (oh > 23 || om > 59) return ParseError(text, "zone offset out of range");
    offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
    pos += 6;
  } else {
    return ParseError(text, "bad zone offset");
  }
  if (pos != text.size()) return ParseError(text, "extra text after the zone offset");
  // Every field is in range here, so FromCivil's normalisation leaves the date unchanged.
  return FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace morva::sdk
