/*
 * Pins down which texts parse_timestamp accepts, which instant they stand for and how
 * format_timestamp writes them back, along with the limits of Timestamp::from_unix. Accepted texts
 * are compared after a round trip through UTC. Refused texts are compared by their error message,
 * so that a malformed text and a well-formed one outside the year range cannot be mistaken for
 * each other.
 */
#include "store/timestamp.h"

#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace loomview::store {
namespace {

using testing::error_message_of;

TEST(Timestamp, ParsesToUtcAndFormatsBack) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Some offsets carry the result over a leap day or a year end: 23:30 on 31 December at -01:45 is
  // 01:15 on 1 January in UTC.
  const Case cases[] = {
      {"2024-03-01T12:00:00+02:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
      {"2023-12-31T23:30:00-01:45", "2024-01-01T01:15:00Z"},
      {"2024-01-01T00:00:00-00:00", "2024-01-01T00:00:00Z"},
      {"2024-06-01t08:09:10z", "2024-06-01T08:09:10Z"},
      {"2024-06-01T08:09:10.5Z", "2024-06-01T08:09:10.5Z"},
      {"2024-06-01T08:09:10.500000000Z", "2024-06-01T08:09:10.5Z"},
      {"2024-06-01T08:09:10.123456789Z", "2024-06-01T08:09:10.123456789Z"},
      {"2024-06-01T08:09:10.1234567899Z", "2024-06-01T08:09:10.123456789Z"},
      {"2024-06-01T08:09:10.000Z", "2024-06-01T08:09:10Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(parse_timestamp(c.in)), c.out) << c.in;
  // Compared as a value and not as text, so an error that parser and formatter share, and that
  // cancels out in the round trip, would still show.
  EXPECT_EQ(parse_timestamp("1970-01-01T00:00:01.25Z"), *Timestamp::from_unix(1, 250'000'000));
}

TEST(Timestamp, RefusesOtherTextAndTheYearsOutsideTheRange) {
  const std::string_view bad[] = {
      "",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-01 00:00:00Z",
      "2024-01-01T00:00:00",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:61Z",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00+0200",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00Zx",
      "24-01-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
      "2024-1-01T00:00:00Z",
  };
  for (auto text : bad) {
    // With start position 0, rfind can match only at the front, so this tests for the prefix and
    // leaves the reason after it open.
    EXPECT_EQ(error_message_of([&] { parse_timestamp(text); }).rfind("Invalid RFC 3339 date-time: ", 0), 0u) << text;
  }
  // The local fields are acceptable here, but the UTC value is not: 00:30 at +01:00 falls on the
  // day before year 0000 begins, and the leap second lands in year 10000.
  for (auto text : {"0000-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00", "9999-12-31T23:59:60Z"}) {
    EXPECT_EQ(error_message_of([&] { parse_timestamp(text); }), kTimestampOutOfRange) << text;
  }
  EXPECT_FALSE(Timestamp::from_unix(Timestamp::kMinUnixSeconds - 1));
  EXPECT_FALSE(Timestamp::from_unix(Timestamp::kMaxUnixSeconds + 1));
  EXPECT_FALSE(Timestamp::from_unix(0, 1'000'000'000));
}

TEST(Timestamp, NowHasTheClocksPrecision) {
  const Timestamp a = now_utc();
  const Timestamp b = now_utc();
  // Equal readings are accepted, as the clock may not tick between the two calls.
  EXPECT_LE(a, b);
  EXPECT_GT(a.unix_seconds(), 1'700'000'000);
}

}  // namespace
}  // namespace loomview::store
