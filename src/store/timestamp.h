#pragma once

// UTC instants with nanosecond precision, limited to what the RFC 3339 text form can carry: the
// years 0000 to 9999. JSON and the user interface use the text; the database keeps whole Unix
// seconds.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::store {

inline constexpr std::string_view kTimestampOutOfRange = "Timestamp is outside the years 0000 to 9999";

class Timestamp {
 public:
  static constexpr std::int64_t kMinUnixSeconds = -62'167'219'200;  // 0000-01-01T00:00:00Z
  static constexpr std::int64_t kMaxUnixSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z

  // The Unix epoch.
  Timestamp() = default;
  // nullopt outside the range, or with nanoseconds of a second or more.
  static std::optional<Timestamp> from_unix(std::int64_t seconds, std::uint32_t nanoseconds = 0);

  std::int64_t unix_seconds() const noexcept { return seconds_; }
  std::uint32_t nanoseconds() const noexcept { return nanos_; }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend std::strong_ordering operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// An RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (digits past
// the ninth are dropped), then "Z" or "+HH:MM"/"-HH:MM"; "t" and "z" may be lower case. Second 60
// (a leap second) reads as the first instant of the next minute. The result is the instant in UTC.
// Throws Error for any other text, and kTimestampOutOfRange when the UTC value leaves the years
// 0000 to 9999.
Timestamp parse_timestamp(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", then "." and the nanoseconds without trailing zeros when they are not
// zero, then "Z".
std::string format_timestamp(const Timestamp& t);

// The current time, with the system clock's sub-second precision.
Timestamp now_utc();

}  // namespace loomview::store
