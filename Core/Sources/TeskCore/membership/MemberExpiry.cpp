/*
 * Parses the membership service's expiry texts into WallTime and counts the days remaining.
 * DateCursor reads the text left to right, and readDate and readTime build calendar-checked parts.
 * readInternetDateTime requires a zone and applies its offset; readUTCDateTime takes a zone-less
 * date or date-time as UTC. parse tries the zoned forms first and falls back to the UTC form,
 * returning none when all of them fail.
 */
#include "TeskCore/membership/MemberExpiry.hpp"

#include <cmath>
#include <string>

namespace tesk {

namespace {

using namespace std::chrono;

// A forward reader over ASCII date text.
class DateCursor {
 public:
  explicit DateCursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool literal(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  // Exactly `count` ASCII digits.
  bool number(std::size_t count, int& out) {
    // pos_ never passes the text's size, so this subtraction does not wrap. On a failure, pos_ and
    // out stay untouched.
    if (text_.size() - pos_ < count) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }

  // One or more ASCII digits, at most `maxDigits`, as a second fraction in microseconds
  // (digits past the sixth are read but do not count).
  bool fraction(std::size_t maxDigits, microseconds& out) {
    std::size_t count = 0;
    std::int64_t micros = 0;
    // Each digit is weighted by the next lower power of ten, so ".25" gives 200000 + 50000 =
    // 250000 µs. From the seventh digit on the scale is 0, so ".1234567" still gives 123456.
    std::int64_t scale = 100000;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // More than maxDigits digits refuses the whole fraction rather than cutting it short.
      if (++count > maxDigits) return false;
      micros += (text_[pos_] - '0') * scale;
      scale /= 10;
      ++pos_;
    }
    out = microseconds(micros);
    return count > 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<sys_days> readDate(DateCursor& in) {
  int y = 0, m = 0, d = 0;
  if (!in.number(4, y) || !in.literal('-') || !in.number(2, m) || !in.literal('-') ||
      !in.number(2, d)) {
    return std::nullopt;
  }
  if (y == 0) return std::nullopt;  // the Gregorian calendar has no year 0
  const year_month_day date{year{y}, month{static_cast<unsigned>(m)},
                            day{static_cast<unsigned>(d)}};
  // year_month_day::ok rejects days past the month's end, such as 2026-02-30.
  if (!date.ok()) return std::nullopt;
  return sys_days(date);
}

std::optional<seconds> readTime(DateCursor& in) {
  int h = 0, mi = 0, s = 0;
  if (!in.number(2, h) || !in.literal(':') || !in.number(2, mi) || !in.literal(':') ||
      !in.number(2, s)) {
    return std::nullopt;
  }
  // Seconds above 59 are refused, so a leap second such as 23:59:60 does not parse.
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  return hours(h) + minutes(mi) + seconds(s);
}

// date "T" time [fraction] zone, the zone "Z" or "+HH:MM" / "-HH:MM".
std::optional<WallTime> readInternetDateTime(std::string_view text, bool withFraction) {
  DateCursor in(text);
  const auto date = readDate(in);
  if (!date || !in.literal('T')) return std::nullopt;
  const auto time = readTime(in);
  if (!time) return std::nullopt;
  microseconds fraction{0};
  // Without withFraction, a dot after the seconds is not consumed, and the text then fails at the
  // zone test.
  if (withFraction && (!in.literal('.') || !in.fraction(9, fraction))) return std::nullopt;
  minutes offset{0};
  if (in.literal('Z')) {
  } else if (in.peek('+') || in.peek('-')) {
    const bool negative = in.peek('-');
    in.literal(negative ? '-' : '+');
    int oh = 0, om = 0;
    if (!in.number(2, oh) || !in.literal(':') || !in.number(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (!in.atEnd()) return std::nullopt;
  // The offset is subtracted to reach UTC: "2026-01-01T09:00:00+09:00" becomes 2026-01-01T00:00:00
  // UTC.
  return WallTime(*date) + *time + fraction - offset;
}

// "yyyy-MM-dd" or "yyyy-MM-ddTHH:mm:ss" with an optional fraction of 1 to 6 digits; UTC.
std::optional<WallTime> readUTCDateTime(std::string_view text) {
  DateCursor in(text);
  const auto date = readDate(in);
  if (!date) return std::nullopt;
  if (in.atEnd()) return WallTime(*date);
  if (!in.literal('T')) return std::nullopt;
  const auto time = readTime(in);
  if (!time) return std::nullopt;
  microseconds fraction{0};
  if (in.literal('.') && !in.fraction(6, fraction)) return std::nullopt;
  if (!in.atEnd()) return std::nullopt;
  return WallTime(*date) + *time + fraction;
}

}  // namespace

std::optional<WallTime> MemberExpiry::parse(std::string_view text) {
  // The bound counts bytes.
  if (text.size() > 64) return std::nullopt;
  if (auto t = readInternetDateTime(text, false)) return t;
  if (auto t = readInternetDateTime(text, true)) return t;
  // Every space becomes "T", so "2026-12-31 23:59:59" reads as a date-time. A trailing space, as
  // in "2026-12-31 ", turns into a stray "T" with no time after it and fails.
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == ' ') c = 'T';
  }
  return readUTCDateTime(spaced);
}

std::int64_t MemberExpiry::remainingDays(WallTime expiry, WallTime now) {
  if (expiry <= now) return 0;
  // Rounded up in double seconds: 1 s left gives 1, exactly 86400 s gives 1, and 86400.5 s gives
  // 2.
  const double secondsLeft = duration<double>(expiry - now).count();
  return static_cast<std::int64_t>(std::ceil(secondsLeft / 86400.0));
}

}  // namespace tesk
