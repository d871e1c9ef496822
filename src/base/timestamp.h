// Points in time with a zone offset, in the form the records write them
// (RFC 3339, fraction trimmed, "Z" for a zero offset).
//
// Thread-safe: plain values; local-time conversions use the reentrant C calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qelva {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z. The zero value is 0001-01-01T00:00:00Z,
  // what a record holds when nobody set the field.
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0..999,999,999
  int32_t offset_seconds = 0;  // east of UTC; 0 is written as "Z"

  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The current time in the host's local zone.
  static Timestamp Now();
  // The instant `unix_seconds` shown in the host's local zone at that instant.
  static Timestamp Local(int64_t unix_seconds, int32_t nanos = 0);
  // A wall-clock reading taken to be in the host's local zone (month and day 1-based).
  static Timestamp FromLocalCivil(int year, int month, int day, int hour, int minute, int second,
                                  int32_t nanos = 0);
  // A wall-clock reading at a fixed offset from UTC.
  static Timestamp FromCivil(int year, int month, int day, int hour, int minute, int second,
                             int32_t nanos, int32_t offset_seconds);

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  // "2006-01-02T15:04:05.999999999+08:00" with trailing fraction zeros dropped.
  std::string Rfc3339() const;
  // "YYYY-MM-DD HH:MM" on the wall clock of this value's own offset.
  std::string Minutes() const;

  // Accepts any RFC 3339 date-time (either "T" or "t", "Z" or an offset) and keeps its offset.
  [[nodiscard]] static Result<Timestamp> ParseRfc3339(std::string_view text);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace qelva
