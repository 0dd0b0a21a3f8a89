// The date rules of a membership's expiry: reading the service's date text and counting days.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tesk {

// Wall-clock time in microseconds since the Unix epoch, wide enough for year 9999 (the
// platform clock's nanosecond time points end in 2262).
using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

// The current wall-clock time, for callers that present a membership now.
inline WallTime wallClockNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

struct MemberExpiry {
  // Reads, first success wins: an internet date-time with a zone ("2026-12-31T23:59:59Z",
  // "...+09:00"), the same with fractional seconds, then (after every space became "T") a date
  // "yyyy-MM-dd" alone or with "THH:mm:ss" and 1 to 6 fractional digits, taken as UTC.
  // Calendar-checked: 2026-02-30 and hour 24 are refused. None for anything else and for texts
  // over 64 UTF-8 bytes. Hand-written; no regular expressions.
  static std::optional<WallTime> parse(std::string_view text);

  // The number of started days from `now` to `expiry` (seconds / 86400, rounded up); 0 when the
  // expiry is not in the future.
  static std::int64_t remainingDays(WallTime expiry, WallTime now);
};

}  // namespace tesk
