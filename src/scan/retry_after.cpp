/*
 * Turns a Retry-After header value into a wait measured from a given time. A value that starts
 * with a digit is read as delay-seconds. Anything else goes to ParseHttpDate, which takes the
 * weekday, tells the IMF-fixdate, RFC 850 and asctime forms apart by what follows it, and reads
 * the rest with the Take helpers, each of which advances the view only on success. Every result is
 * capped at kLongestWait.
 */
#include "scan/retry_after.h"

#include <array>
#include <cstdint>

namespace qelva {
namespace {

// This is the upper bound on any wait returned, whether from delay-seconds or from a date.
constexpr std::chrono::seconds kLongestWait = std::chrono::hours(24);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `width` digits (0 for "one or more") from the front of `s`.
std::optional<int64_t> TakeNumber(std::string_view& s, size_t width = 0) {
  size_t n = 0;
  int64_t value = 0;
  while (n < s.size() && IsDigit(s[n]) && (width == 0 || n < width)) {
    // The check comes before the next digit is added, so the value stays below about 1e10 and the
    // int64 cannot overflow on long digit runs.
    if (value > 1'000'000'000) return std::nullopt;
    value = value * 10 + (s[n] - '0');
    ++n;
  }
  // With a fixed width, fewer digits fail: "6" in place of a two-digit day does not parse.
  if (n == 0 || (width != 0 && n != width)) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

bool TakeLiteral(std::string_view& s, std::string_view literal) {
  if (!s.starts_with(literal)) return false;
  s.remove_prefix(literal.size());
  return true;
}

bool TakeBlanks(std::string_view& s) {
  // One or more blanks are accepted, since asctime pads a one-digit day with a second blank.
  if (s.empty() || s.front() != ' ') return false;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return true;
}

std::optional<unsigned> TakeMonth(std::string_view& s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    // Only three-letter names are matched; "June" would take "Jun" and leave "e" for the next step
    // to refuse.
    if (TakeLiteral(s, kMonths[i])) return i + 1;
  }
  return std::nullopt;
}

// "HH:MM:SS".
std::optional<std::chrono::seconds> TakeTime(std::string_view& s) {
  auto h = TakeNumber(s, 2);
  if (!h || !TakeLiteral(s, ":")) return std::nullopt;
  auto m = TakeNumber(s, 2);
  if (!m || !TakeLiteral(s, ":")) return std::nullopt;
  auto sec = TakeNumber(s, 2);
  // A second of 60 is accepted to allow for a leap second.
  if (!sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return std::chrono::seconds(*h * 3600 + *m * 60 + *sec);
}

std::optional<std::chrono::sys_seconds> MakeTime(int64_t year, unsigned month, int64_t day,
                                                 std::chrono::seconds time_of_day) {
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // This rejects dates that do not exist, such as 31 Nov or 29 Feb of a common year.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + time_of_day;
}

// The weekday name and what follows it up to the date: "Sun, " or "Sunday, " or "Sun ".
bool TakeWeekday(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
  // Any run of three or more letters is accepted; the name is not checked against the weekday
  // names.
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view s) {
  if (!TakeWeekday(s)) return std::nullopt;
  if (TakeLiteral(s, ", ")) {
    auto day = TakeNumber(s, 2);
    if (!day) return std::nullopt;
    if (TakeLiteral(s, " ")) {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
      auto month = TakeMonth(s);
      if (!month || !TakeLiteral(s, " ")) return std::nullopt;
      auto year = TakeNumber(s, 4);
      if (!year || !TakeLiteral(s, " ")) return std::nullopt;
      auto time = TakeTime(s);
      // The text must end right after " GMT"; any trailing text fails.
      if (!time || s != " GMT") return std::nullopt;
      return MakeTime(*year, *month, *day, *time);
    }
    if (TakeLiteral(s, "-")) {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
      auto month = TakeMonth(s);
      if (!month || !TakeLiteral(s, "-")) return std::nullopt;
      auto year = TakeNumber(s, 2);
      if (!year || !TakeLiteral(s, " ")) return std::nullopt;
      auto time = TakeTime(s);
      if (!time || s != " GMT") return std::nullopt;
      // Two-digit years below 70 become 20xx and the others 19xx: "94" becomes 1994 and "05"
      // becomes 2005.
      return MakeTime(*year + (*year < 70 ? 2000 : 1900), *month, *day, *time);
    }
    return std::nullopt;
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (!TakeBlanks(s)) return std::nullopt;
  auto month = TakeMonth(s);
  if (!month || !TakeBlanks(s)) return std::nullopt;
  auto day = TakeNumber(s);
  // Here the day may have one digit or more, unlike the fixed two digits of the other forms;
  // MakeTime still rejects days the month lacks.
  if (!day || *day > 31 || !TakeLiteral(s, " ")) return std::nullopt;
  auto time = TakeTime(s);
  if (!time || !TakeLiteral(s, " ")) return std::nullopt;
  auto year = TakeNumber(s, 4);
  if (!year || !s.empty()) return std::nullopt;
  return MakeTime(*year, *month, *day, *time);
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  if (IsDigit(value.front())) {
    std::string_view rest = value;
    size_t n = 0;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    // Delay-seconds must be digits only: "120s" or "1.5" gives no value.
    if (n != rest.size()) return std::nullopt;
    // Long digit runs are a day or more whatever they say.
    int64_t seconds = 0;
    for (char c : rest) {
      seconds = seconds * 10 + (c - '0');
      // Stopping as soon as the count reaches a day keeps digit runs of any length from
      // overflowing. For example, "90000" reaches 90000 >= 86400 on its fifth digit and returns 24
      // hours. Leading zeros add nothing, so "0000120" is 120 seconds.
      if (seconds >= kLongestWait.count()) return kLongestWait;
    }
    return std::chrono::seconds(seconds);
  }
  auto when = ParseHttpDate(value);
  if (!when) return std::nullopt;
  // In seconds: a date of year 1 or 9999 is out of reach of the clock's nanoseconds.
  const std::chrono::seconds wait = *when - std::chrono::floor<std::chrono::seconds>(now);
  // A date at or before now gives a zero wait rather than no value.
  if (wait <= std::chrono::seconds::zero()) return std::chrono::milliseconds::zero();
  return std::min<std::chrono::seconds>(wait, kLongestWait);
}

}  // namespace qelva
