// Conversions from the text forms in which the servers send values. Internal to the
// sqlclient module.
//
// Thread-safe: pure functions (local-time conversion uses the reentrant C calls).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/timestamp.h"
#include "scan/sql/sqlclient.h"

namespace qelva::sql::detail {

// The whole text must be the number; no blanks, no leading plus.
std::optional<int64_t> ParseInt64(std::string_view text);
std::optional<uint64_t> ParseUint64(std::string_view text);
// Also "NaN", "Infinity" and "-Infinity" in any letter case.
std::optional<float> ParseFloat32(std::string_view text);
std::optional<double> ParseFloat64(std::string_view text);

// MySQL DATE, DATETIME and TIMESTAMP texts ("2024-03-01", "2024-03-01 12:34:56.789"),
// read as a wall-clock reading in the host's local zone. The all-zero value gives the
// zero Timestamp; any other zero part (month or day 0) is not a time.
std::optional<Timestamp> ParseMySqlDateTime(std::string_view text);

// PostgreSQL date and time texts in ISO style.
enum class PgTimeKind {
  kDate,         // "2024-02-29"
  kTime,         // "12:34:56.5", on 0000-01-01
  kTimeTz,       // "12:34:56+05:30", on 0000-01-01 at that offset
  kTimestamp,    // "2024-03-01 12:34:56.789"
  kTimestampTz,  // "2024-03-01 04:05:06+00", "...+05:30:15"
};
// Values without a zone are read as UTC wall clocks; zoned values keep their offset.
// "infinity", dates before year 1 (" BC") or after 9999, and other texts that RFC 3339
// cannot show give nothing.
std::optional<Timestamp> ParsePgTime(std::string_view text, PgTimeKind kind);

// What one of the parsers above gave, as a value; nothing when the text did not parse.
template <class T>
std::optional<SampleValue> ValueOf(std::optional<T> parsed) {
  if (!parsed) return std::nullopt;
  return SampleValue(std::move(*parsed));
}

}  // namespace qelva::sql::detail
