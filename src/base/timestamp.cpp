/*
 * Converts between day counts since the Unix epoch and proleptic Gregorian dates, and builds,
 * formats and parses Timestamps. A Timestamp holds an instant as Unix seconds plus nanoseconds,
 * together with the UTC offset its wall clock is shown in. WallClock adds that offset and splits
 * the result into calendar fields for both formatters. The constructors go the other way through
 * DaysFromCivil, and local offsets come from localtime_r in the process's time zone.
 */
#include "base/timestamp.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace qelva {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so February's leap day falls at the end of a year. Days are
  // grouped in 400-year eras of 146097 days, and 719468 shifts day 0 to the Unix epoch. Tracing
  // the epoch's first day: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  // This is the inverse of DaysFromCivil. mp counts months from March, so mp 10 and 11 are January
  // and February of the following year, which the (month <= 2) term adds back.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

namespace {

int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // A failed conversion is treated as UTC. tm_gmtoff is the zone's offset east of UTC in seconds.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1 where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil WallClock(const Timestamp& ts) {
  const int64_t local = ts.unix_seconds + ts.offset_seconds;
  // Floor division keeps secs in [0, 86400) before the epoch too: local -1 gives day -1 and 86399
  // seconds, read as 23:59:59.
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

}  // namespace

Timestamp Timestamp::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // The remainder after floor division keeps nanos in [0, 1e9) even for instants before the epoch.
  return Local(FloorDiv(ns, 1'000'000'000),
               static_cast<int32_t>(ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000));
}

Timestamp Timestamp::Local(int64_t unix_seconds, int32_t nanos) {
  return Timestamp{unix_seconds, nanos, LocalOffsetAt(unix_seconds)};
}

Timestamp Timestamp::FromLocalCivil(int year, int month, int day, int hour, int minute, int second,
                                    int32_t nanos) {
  // The wall clock read as UTC, then moved by the zone's offset. Offsets change at most
  // once within a day, so the offset is the one in force a day before or a day after.
  // Where the clocks were set back the reading happened twice and the earlier instant is
  // taken; where they were set forward it never happened and the offset before the change
  // applies (both as mktime does, without reading the zone file again for every value).
  const int64_t wall =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  const int32_t before = LocalOffsetAt(wall - 86400);
  const int32_t after = LocalOffsetAt(wall + 86400);
  // The larger offset is tried first because it gives the earlier instant. An offset is accepted
  // only if the zone reports that same offset at the instant it yields.
  for (const int32_t offset : {std::max(before, after), std::min(before, after)}) {
    if (LocalOffsetAt(wall - offset) == offset) return Timestamp{wall - offset, nanos, offset};
  }
  // Reached only when neither offset fits the reading.
  return Local(wall - before, nanos);
}

Timestamp Timestamp::FromCivil(int year, int month, int day, int hour, int minute, int second,
                               int32_t nanos, int32_t offset_seconds) {
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // Subtracting the offset turns wall-clock time into UTC: 12:00 at +01:00 (3600) is 11:00 UTC.
  return Timestamp{local - offset_seconds, nanos, offset_seconds};
}

std::string Timestamp::Rfc3339() const {
  const Civil c = WallClock(*this);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u",
                        static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    const int32_t abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    // Only hours and minutes of the offset are shown, so 19800 prints as "+05:30" and any leftover
    // seconds are not shown.
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', abs / 3600,
                      abs / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Timestamp::Minutes() const {
  const Civil c = WallClock(*this);
  char buf[40];
  // Prints "YYYY-MM-DD HH:MM", with a space rather than 'T', and no seconds or offset.
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u",
                              static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute);
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t count, int& out) {
  // `out` is written only on success, and a range running past the end of `s` fails before any
  // byte is read.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<Timestamp> Timestamp::ParseRfc3339(std::string_view s) {
  auto bad = [&] {
    return Fail("cannot read \"" + std::string(s) + "\" as an RFC 3339 time", ErrorKind::kDecode);
  };
  int year, month, day, hour, minute, second;
  // Digits checks bounds, so the size test that follows it makes the direct index reads through
  // s[16] safe.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A leap day is accepted only in leap years, and a second of 60 is rejected.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && LeapYear(year)) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the ninth are consumed but ignored, so precision below a nanosecond is
      // truncated.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Shorter fractions are scaled up: ".5" gives 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // This requires "+HH:MM": "-05:30" gives -19800, and pos then moves past all six characters.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  return FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace qelva
