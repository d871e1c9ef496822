/*
 * Turns the text forms of numbers and of MySQL and PostgreSQL dates and times into typed values.
 * Numbers go through std::from_chars and must fill the whole text. Date and time texts are read
 * left to right by one Cursor. ParseDate, ParseClock and ParseOffset each consume their own part
 * and fail on the first character out of place. The public parsers then check that the Cursor
 * reached the end and that the fields are in range before building a Timestamp.
 */
#include "scan/sql/values.h"

#include <charconv>
#include <system_error>

namespace qelva::sql::detail {

namespace {

template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  // from_chars stops at the first character it cannot use, so ptr != end rejects trailing text
  // such as "12x". An empty text is refused as well.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// A read position in a date or time text.
struct Cursor {
  std::string_view text;
  size_t pos = 0;

  bool Done() const { return pos == text.size(); }
  bool Eat(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Between min and max decimal digits; max is at most 18, so the value always fits.
  bool Digits(size_t min, size_t max, int64_t& out) {
    // Reads greedily up to max digits, then fails when fewer than min were found; out receives
    // whatever was read even on failure.
    size_t n = 0;
    int64_t value = 0;
    while (pos < text.size() && n < max && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++n;
    }
    out = value;
    return n >= min;
  }
  // Any number of decimal digits, read past without their value.
  void SkipDigits() {
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  }
};

struct Clock {
  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
};

// "YYYY-MM-DD" with at least `min_year_digits` year digits.
bool ParseDate(Cursor& c, size_t min_year_digits, size_t max_year_digits, int64_t& year, int& month,
               int& day) {
  // The year width comes from the caller: MySQL wants exactly four digits, PostgreSQL four to
  // nine. Month and day are exactly two digits each and are not range-checked here.
  int64_t mo = 0, d = 0;
  if (!c.Digits(min_year_digits, max_year_digits, year) || !c.Eat('-') || !c.Digits(2, 2, mo) ||
      !c.Eat('-') || !c.Digits(2, 2, d)) {
    return false;
  }
  month = static_cast<int>(mo);
  day = static_cast<int>(d);
  return true;
}

// "HH:MM:SS" with an optional fraction of up to nine digits.
bool ParseClock(Cursor& c, Clock& clock) {
  int64_t h = 0, m = 0, s = 0;
  if (!c.Digits(2, 2, h) || !c.Eat(':') || !c.Digits(2, 2, m) || !c.Eat(':') ||
      !c.Digits(2, 2, s)) {
    return false;
  }
  clock.hour = static_cast<int>(h);
  clock.minute = static_cast<int>(m);
  clock.second = static_cast<int>(s);
  clock.nanos = 0;
  if (c.Eat('.')) {
    const size_t start = c.pos;
    int64_t frac = 0;
    // Worked example: ".5" reads frac 5 from one digit, then multiplies by 10 eight times to give
    // 500000000 ns. ".123456789" already has nine digits and stays as read.
    if (!c.Digits(1, 9, frac)) return false;
    for (size_t n = c.pos - start; n < 9; ++n) frac *= 10;
    clock.nanos = static_cast<int32_t>(frac);
    c.SkipDigits();  // digits past nanoseconds are dropped
  }
  // Hour 24 and second 60 pass here; the MySQL caller narrows hours to 23 afterwards.
  return clock.hour <= 24 && clock.minute < 60 && clock.second < 61;
}

// "+HH", "+HH:MM" or "+HH:MM:SS" as seconds east of UTC.
bool ParseOffset(Cursor& c, int32_t& offset) {
  int sign = 0;
  if (c.Eat('+')) {
    sign = 1;
  } else if (c.Eat('-')) {
    sign = -1;
  } else {
    return false;
  }
  int64_t h = 0, m = 0, s = 0;
  // Minutes and seconds are optional. "+05:30" gives 5*3600 + 30*60 = 19800 and "-05:30" gives
  // -19800. A colon not followed by two digits fails.
  if (!c.Digits(2, 2, h)) return false;
  if (c.Eat(':')) {
    if (!c.Digits(2, 2, m)) return false;
    if (c.Eat(':') && !c.Digits(2, 2, s)) return false;
  }
  offset = static_cast<int32_t>(sign * (h * 3600 + m * 60 + s));
  return true;
}

// Checks only the ranges 1–12 and 1–31, not the length of each month.
bool ValidDate(int month, int day) { return month >= 1 && month <= 12 && day >= 1 && day <= 31; }

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view text) { return ParseNumber<int64_t>(text); }
std::optional<uint64_t> ParseUint64(std::string_view text) { return ParseNumber<uint64_t>(text); }

std::optional<float> ParseFloat32(std::string_view text) { return ParseNumber<float>(text); }
std::optional<double> ParseFloat64(std::string_view text) { return ParseNumber<double>(text); }

std::optional<Timestamp> ParseMySqlDateTime(std::string_view text) {
  Cursor c{text};
  int64_t year = 0;
  int month = 0, day = 0;
  Clock clock;
  if (!ParseDate(c, 4, 4, year, month, day)) return std::nullopt;
  // The clock is optional, but a space commits to a full clock. "2024-03-01" alone keeps the zero
  // Clock, which is midnight.
  if (c.Eat(' ') && !ParseClock(c, clock)) return std::nullopt;
  if (!c.Done()) return std::nullopt;
  // Tested before ValidDate, which would otherwise reject the all-zero value's month 0.
  if (year == 0 && month == 0 && day == 0 && clock.hour == 0 && clock.minute == 0 &&
      clock.second == 0 && clock.nanos == 0) {
    return Timestamp{};
  }
  if (!ValidDate(month, day) || clock.hour > 23) return std::nullopt;
  return Timestamp::FromLocalCivil(static_cast<int>(year), month, day, clock.hour, clock.minute,
                                   clock.second, clock.nanos);
}

std::optional<Timestamp> ParsePgTime(std::string_view text, PgTimeKind kind) {
  Cursor c{text};
  int64_t year = 0;
  // Month and day start at 1 so that the time-only kinds, which parse no date, pass ValidDate and
  // fall on year 0, January 1.
  int month = 1, day = 1;
  Clock clock;
  int32_t offset = 0;
  switch (kind) {
    case PgTimeKind::kDate:
      if (!ParseDate(c, 4, 9, year, month, day)) return std::nullopt;
      break;
    case PgTimeKind::kTime:
    case PgTimeKind::kTimeTz:
      if (!ParseClock(c, clock)) return std::nullopt;
      if (kind == PgTimeKind::kTimeTz && !ParseOffset(c, offset)) return std::nullopt;
      break;
    case PgTimeKind::kTimestamp:
    case PgTimeKind::kTimestampTz:
      if (!ParseDate(c, 4, 9, year, month, day) || !c.Eat(' ') || !ParseClock(c, clock)) {
        return std::nullopt;
      }
      if (kind == PgTimeKind::kTimestampTz && !ParseOffset(c, offset)) return std::nullopt;
      break;
  }
  // Years before 1 (" BC") and after 9999 have no RFC 3339 form.
  if (!c.Done() || year > 9999 || !ValidDate(month, day)) return std::nullopt;
  // Offset stays 0 for the kinds without a zone, which makes them UTC wall clocks.
  return Timestamp::FromCivil(static_cast<int>(year), month, day, clock.hour, clock.minute,
                              clock.second, clock.nanos, offset);
}

}  // namespace qelva::sql::detail
