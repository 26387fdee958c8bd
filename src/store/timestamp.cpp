/*
 * Converts between RFC 3339 text and UTC instants held as Unix seconds plus nanoseconds. Parsing
 * walks the text once with a Cursor that throws at the first mismatch, then checks the calendar
 * and clock ranges, subtracts the zone offset and lets Timestamp::from_unix enforce the year
 * limits. Formatting and the clock reading use floored division, so that an instant before 1970
 * still splits into a whole unit and a rest that is not negative.
 */
#include "store/timestamp.h"

#include "common/error.h"

#include <chrono>
#include <cstdio>

namespace loomview::store {
namespace {

namespace chr = std::chrono;

constexpr std::string_view kInvalid = "Invalid RFC 3339 date-time";

// Rounds toward minus infinity, where C++ division rounds toward zero. For -1 / 86'400 the
// quotient is 0 with remainder -1; the signs differ, so the result is -1, the day before the
// epoch.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

[[noreturn]] void invalid(std::string_view why) { throw Error(std::string(kInvalid) + ": " + std::string(why)); }

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Exactly n decimal digits.
  int digits(std::size_t n) {
    // Checks the room for the whole field at once, so the loop can index without a test of its
    // own.
    if (pos_ + n > text_.size()) invalid("the text ends too early");
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') invalid("a digit is expected");
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }

  // b is a second accepted spelling, with '\0' meaning there is none; the error text names only a.
  void expect(char a, char b = '\0') {
    if (pos_ >= text_.size() || (text_[pos_] != a && (b == '\0' || text_[pos_] != b))) {
      invalid(std::string("\"") + a + "\" is expected");
    }
    ++pos_;
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  char next() { return pos_ < text_.size() ? text_[pos_++] : '\0'; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Besides the default constructor this is the one way to set the fields, so a Timestamp stays
// within the range and format_timestamp can rely on a four-digit year.
std::optional<Timestamp> Timestamp::from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < kMinUnixSeconds || seconds > kMaxUnixSeconds || nanoseconds >= 1'000'000'000u) return std::nullopt;
  Timestamp t;
  t.seconds_ = seconds;
  t.nanos_ = nanoseconds;
  return t;
}

Timestamp parse_timestamp(std::string_view text) {
  Cursor c(text);
  const int year = c.digits(4);
  c.expect('-');
  const int month = c.digits(2);
  c.expect('-');
  const int day = c.digits(2);
  c.expect('T', 't');
  const int hour = c.digits(2);
  c.expect(':');
  const int minute = c.digits(2);
  c.expect(':');
  const int second = c.digits(2);
  std::uint32_t nanos = 0;
  if (c.take('.')) {
    if (!c.at_digit()) invalid("a digit is expected");
    // The worth of the next digit in nanoseconds: ".25" gives 2 * 100'000'000 + 5 * 10'000'000 =
    // 250'000'000. After nine digits it reaches 0, so further digits are consumed but add nothing.
    std::uint32_t scale = 100'000'000;
    while (c.at_digit()) {
      const char d = c.next();
      nanos += static_cast<std::uint32_t>(d - '0') * scale;
      scale /= 10;
    }
  }
  std::int64_t offset = 0;
  const char zone = c.next();
  if (zone == '+' || zone == '-') {
    const int oh = c.digits(2);
    c.expect(':');
    const int om = c.digits(2);
    if (oh > 23 || om > 59) invalid("the offset is out of range");
    // Local time is UTC plus the offset, so it is subtracted below: 12:00 at +02:00 has offset
    // 7'200 and becomes 10:00 UTC.
    offset = (zone == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else if (zone != 'Z' && zone != 'z') {
    invalid("\"Z\" or an offset is expected");
  }
  if (!c.done()) invalid("something follows the date-time");

  const chr::year_month_day date{chr::year(year), chr::month(static_cast<unsigned>(month)),
                                 chr::day(static_cast<unsigned>(day))};
  // Must come before the conversion to days, which would quietly turn 30 February into a day in
  // March.
  if (!date.ok()) invalid("the date is out of range");
  if (hour > 23 || minute > 59 || second > 60) invalid("the time is out of range");
  const std::int64_t days = chr::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = days * 86'400 + hour * 3'600 + minute * 60 + second - offset;
  auto t = Timestamp::from_unix(seconds, nanos);
  if (!t) throw Error(std::string(kTimestampOutOfRange));
  return *t;
}

std::string format_timestamp(const Timestamp& t) {
  const std::int64_t days = floor_div(t.unix_seconds(), 86'400);
  // Lies between 0 and 86'399 even before 1970: second -1 has day -1 and in_day 86'399, which is
  // written as 23:59:59.
  const std::int64_t in_day = t.unix_seconds() - days * 86'400;
  const chr::year_month_day date{chr::sys_days(chr::days(days))};
  // Written digit by digit: the state document carries thousands of these.
  char buf[32];
  char* p = buf;
  // Fills the field from its right end, so short values get leading zeros: 7 with count 2 becomes
  // "07".
  const auto digits = [&p](unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += count;
  };
  digits(static_cast<unsigned>(static_cast<int>(date.year())), 4);
  *p++ = '-';
  digits(static_cast<unsigned>(date.month()), 2);
  *p++ = '-';
  digits(static_cast<unsigned>(date.day()), 2);
  *p++ = 'T';
  digits(static_cast<unsigned>(in_day / 3600), 2);
  *p++ = ':';
  digits(static_cast<unsigned>(in_day / 60 % 60), 2);
  *p++ = ':';
  digits(static_cast<unsigned>(in_day % 60), 2);
  if (std::uint32_t ns = t.nanoseconds(); ns != 0) {
    *p++ = '.';
    // The value is not zero here, so the trimming below stops at a nonzero digit and cannot reach
    // the point; 500'000'000 leaves ".5".
    digits(ns, 9);
    while (p[-1] == '0') --p;
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

Timestamp now_utc() {
  const auto ns = chr::duration_cast<chr::nanoseconds>(chr::system_clock::now().time_since_epoch()).count();
  const std::int64_t seconds = floor_div(ns, 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(ns - seconds * 1'000'000'000);
  return *Timestamp::from_unix(seconds, nanos);
}

}  // namespace loomview::store
