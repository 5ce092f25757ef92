// A point in time as the stored records keep it: an instant with nanosecond
// resolution and the zone offset it was written in.
//
// The instant is held as seconds since 0001-01-01T00:00:00Z plus
// nanoseconds, so the zero value is exactly that instant (midnight UTC of
// 1 January of year 1), the value an unset date holds. Its text form is
// RFC 3339: "2006-01-02T15:04:05.999999999Z07:00", with up to nine digits of
// fraction (trailing zeros dropped, none when the fraction is zero) and "Z"
// for a zero offset.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/errors.hpp"

namespace morva::sdk {

class Time {
 public:
  // The zero time 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The current time of the system clock, in the local zone offset.
  static Time Now();
  // From Unix seconds and nanoseconds (nanoseconds may be any value; they are
  // normalised), shown in the given offset (seconds east of UTC).
  static Time FromUnix(std::int64_t seconds, std::int64_t nanoseconds = 0, std::int32_t offsetSeconds = 0);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp, std::int32_t offsetSeconds = 0);
  // From Unix seconds, shown in the local zone offset of that instant.
  static Time FromUnixLocal(std::int64_t seconds);
  // From the civil date and time in the given offset. Fields out of range are
  // normalised (as in "month 13" = January of the next year).
  static Time FromCivil(std::int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        std::int64_t nanosecond = 0, std::int32_t offsetSeconds = 0);

  // Parses an RFC 3339 text: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)".
  // "t" and "z" are accepted for "T" and "Z"; fraction digits past the ninth
  // are dropped. Plain error (wrapped) on anything else.
  static Result<Time> Parse(std::string_view text);
  // The RFC 3339 text with up to nine fraction digits.
  std::string Format() const;
  // True when the year can be written with four digits (0 to 9999), the
  // range of Parse and of the JSON form.
  bool InTextRange() const;

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }

  // Seconds since 1970-01-01T00:00:00Z (negative before).
  std::int64_t Unix() const;
  std::int32_t Nanosecond() const { return nanos_; }
  std::int32_t OffsetSeconds() const { return offset_; }
  // The same instant shown in another offset.
  Time In(std::int32_t offsetSeconds) const;
  Time UTC() const { return In(0); }

  // The instant plus d, saturating at the smallest and largest representable
  // instants instead of wrapping around.
  Time Add(std::chrono::nanoseconds d) const;
  // t - u, saturating at the limits of std::chrono::nanoseconds.
  std::chrono::nanoseconds Sub(const Time& u) const;

  // Comparisons of the instant (the offset plays no part).
  bool Before(const Time& u) const { return Compare(u) < 0; }
  bool After(const Time& u) const { return Compare(u) > 0; }
  bool Equal(const Time& u) const { return Compare(u) == 0; }
  int Compare(const Time& u) const;

  // The same instant and the same offset (what a round trip through the
  // text form keeps).
  bool operator==(const Time&) const = default;

 private:
  std::int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  std::int32_t nanos_ = 0;    // 0 .. 999'999'999
  std::int32_t offset_ = 0;   // seconds east of UTC, for display
};

// The source of the current time; used where tests need to move the clock.
using TimeSource = std::function<Time()>;

}  // namespace morva::sdk
