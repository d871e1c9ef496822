/*
 * Checks the text-to-value parsers from scan/sql/values.h against tables of inputs and expected
 * outputs. It covers date-times read as local wall clocks, PostgreSQL-kind times that keep their
 * offset or read as UTC, and integers and floats that must span the whole text. Each row goes
 * through a parser and is compared through Show, so a missing result and a wrong one both print as
 * readable text. LocalZone sets the process time zone and must be alive while the local-clock
 * cases are parsed.
 */
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scan/sql/values.h"

namespace qelva::sql::detail {
namespace {

// Turns an empty result into the marker "(none)" and a present one into its RFC 3339 text, so one
// string column can hold the expected output whether parsing should succeed or not.
std::string Show(const std::optional<Timestamp>& t) { return t ? t->Rfc3339() : "(none)"; }

// Scoped override of the process time zone. TZ is process-wide, so every local-time conversion
// anywhere in the process sees the zone while an instance lives.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // The last argument 1 overwrites any TZ already set.
    setenv("TZ", zone, 1);
    // Without tzset the C library may keep using the zone it read earlier, and the cases would be
    // judged in the wrong zone.
    tzset();
  }
  // Removing TZ and calling tzset again puts local time back to the system default for the tests
  // that follow.
  ~LocalZone() {
    unsetenv("TZ");
    tzset();
  }
};

// The expectations show how a wall clock is resolved in the zone. A time inside the spring gap
// moves forward an hour (02:30 reads as 03:30 at -04:00). A repeated autumn time takes the
// earlier, daylight offset. A time before standard zones gets the zone's local mean time offset,
// -04:56.
TEST(SqlValues, MySqlDateTimesAreLocalWallClocks) {
  // Declared before the loop so every parse runs under this zone; it is destroyed when the test
  // ends.
  LocalZone zone("America/New_York");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-01-15", "2024-01-15T00:00:00-05:00"},
      {"2024-07-01 12:34:56", "2024-07-01T12:34:56-04:00"},  // summer time
      {"2024-07-01 12:34:56.789000", "2024-07-01T12:34:56.789-04:00"},
      {"2024-07-01 12:34:56.000001", "2024-07-01T12:34:56.000001-04:00"},
      // More fraction digits than any server sends: past nanoseconds they are dropped.
      {"2024-07-01 12:34:56.1234567891234567891234567891234567891",
       "2024-07-01T12:34:56.123456789-04:00"},
      {"2024-03-10 02:30:00", "2024-03-10T03:30:00-04:00"},  // skipped when clocks went forward
      {"2024-11-03 01:30:00", "2024-11-03T01:30:00-04:00"},  // happened twice: the earlier
      {"2024-11-03 02:30:00", "2024-11-03T02:30:00-05:00"},
      {"1883-06-01 00:00:00", "1883-06-01T00:00:00-04:56"},  // local mean time
      {"0000-00-00", "0001-01-01T00:00:00Z"},                // the zero date is the zero time
      {"0000-00-00 00:00:00", "0001-01-01T00:00:00Z"},
      {"0000-00-00 00:00:00.000000", "0001-01-01T00:00:00Z"},
      {"2024-00-10", "(none)"},  // a zero part alone is no date
      {"2024-03-00 00:00:00", "(none)"},
      {"2024-03-01T12:00:00", "(none)"},
      {"2024-03-01 24:00:00", "(none)"},
      {"24-03-01", "(none)"},
      {"2024-03-01 ", "(none)"},
      {"", "(none)"},
  };
  // Streaming c.in after a failure names the row that broke.
  for (const auto& c : cases) EXPECT_EQ(Show(ParseMySqlDateTime(c.in)), c.out) << c.in;
}

// Time-of-day kinds are anchored to year 0000, day one, so "24:00:00" rolls into the next day
// instead of being rejected. Text without an offset reads as UTC. A given offset is kept:
// hours-only "-08" prints as "-08:00", and "+05:53:28" prints without its seconds. Infinities, BC
// years, five-digit years and text that lacks a part its kind needs all give none.
TEST(SqlValues, PgDateTimesKeepTheirOffsetOrReadAsUtc) {
  using K = PgTimeKind;
  const struct {
    K kind;
    std::string in;
    const char* out;
  } cases[] = {
      {K::kDate, "2024-02-29", "2024-02-29T00:00:00Z"},
      {K::kTime, "12:34:56.5", "0000-01-01T12:34:56.5Z"},
      {K::kTime, "24:00:00", "0000-01-02T00:00:00Z"},
      {K::kTime, "12:34:56." + std::string(1000, '9'), "0000-01-01T12:34:56.999999999Z"},
      {K::kTimeTz, "12:34:56+05:30", "0000-01-01T12:34:56+05:30"},
      {K::kTimeTz, "12:34:56-08", "0000-01-01T12:34:56-08:00"},
      {K::kTimestamp, "2024-03-01 12:34:56.789", "2024-03-01T12:34:56.789Z"},
      {K::kTimestampTz, "2024-03-01 04:05:06+00", "2024-03-01T04:05:06Z"},
      {K::kTimestampTz, "2024-03-01 04:05:06.123456-03:30", "2024-03-01T04:05:06.123456-03:30"},
      {K::kTimestampTz, "1900-01-01 05:53:28+05:53:28", "1900-01-01T05:53:28+05:53"},
      {K::kTimestamp, "infinity", "(none)"},
      {K::kTimestampTz, "-infinity", "(none)"},
      {K::kDate, "0044-03-15 BC", "(none)"},
      {K::kDate, "10000-01-01", "(none)"},
      {K::kTimestamp, "2024-03-01", "(none)"},
      {K::kTimestampTz, "2024-03-01 04:05:06", "(none)"},
      {K::kTime, "12:34", "(none)"},
  };
  // The kind is passed separately, so one text can be valid for one kind and none for another: a
  // bare date is accepted for kDate but not for kTimestamp.
  for (const auto& c : cases) EXPECT_EQ(Show(ParsePgTime(c.in, c.kind)), c.out) << c.in;
}

// Bounds are exact: INT64_MIN parses, while one past INT64_MAX gives none; UINT64_MAX parses,
// while "-1" does not. A plus sign, spaces, a fraction, hex or a lone minus all give none.
TEST(SqlValues, NumbersMustBeTheWholeText) {
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseUint64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", " 1", "1 ", "+1", "1.5", "0x10", "-"}) {
    EXPECT_EQ(ParseInt64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseUint64("-1"), std::nullopt);

  // Equality with the literal holds only if the text rounds to the nearest representable value,
  // the same one the compiler picks for 0.1f.
  EXPECT_EQ(ParseFloat32("0.1"), 0.1f);
  EXPECT_EQ(ParseFloat64("0.1"), 0.1);
  EXPECT_EQ(ParseFloat64("1e-7"), 1e-7);
  // value_or(0) turns a missing result into 0, which isnan rejects, so the check fails both on
  // none and on an ordinary number.
  EXPECT_TRUE(std::isnan(ParseFloat64("NaN").value_or(0)));
  EXPECT_TRUE(std::isnan(ParseFloat32("NaN").value_or(0)));
  EXPECT_EQ(ParseFloat64("Infinity"), INFINITY);
  EXPECT_EQ(ParseFloat32("-Infinity"), -INFINITY);
  EXPECT_EQ(ParseFloat32("1e39"), std::nullopt);  // beyond 32 bits
  EXPECT_EQ(ParseFloat64("1.5x"), std::nullopt);
}

}  // namespace
}  // namespace qelva::sql::detail
