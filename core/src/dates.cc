/*
 * Converts between Unix seconds and Gregorian UTC dates by counting days, and names the retention
 * classes. parse_calendar_date splits its text at dashes, reads each piece with parse_i64_piece
 * and counts days with days_from_civil. civil_from_days inverts that count for german_civil_year
 * and both formatters.
 */
#include "dates.h"

#include <cstdio>
#include <vector>

#include "platform/os.h"
#include "text.h"

namespace pellor {

std::uint64_t get_unix_seconds() { return os::unix_time_nanos() / 1000000000ull; }

namespace {

std::optional<std::int64_t> parse_i64_piece(std::string_view p) {
  // Dashes never arrive here because the caller splits on them, so no piece is negative; a lone
  // "+" is refused as empty.
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before the step: v * 10 could otherwise wrap into range.
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::optional<std::uint64_t> parse_calendar_date(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t dash = text.find('-', start);
    if (dash == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, dash - start));
    start = dash + 1;
  }
  // A leading minus or an extra dash gives more than three pieces.
  if (pieces.size() != 3) return std::nullopt;
  auto y = parse_i64_piece(pieces[0]);
  auto m = parse_i64_piece(pieces[1]);
  auto d = parse_i64_piece(pieces[2]);
  if (!y || !m || !d) return std::nullopt;
  if (*m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  // Years whose seconds cannot fit 64 bits: refuse rather than overflow.
  if (*y > 500000000000LL) return std::nullopt;
  // Days past the month's end roll on: 2025-02-30 counts as 2025-03-02.
  std::int64_t days = days_from_civil(*y, *m, *d);
  if (days < 0) return std::nullopt;
  return static_cast<std::uint64_t>(days) * 86400ull;
}

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from 1 March so the leap day falls last; 146097 is the days in 400 years and
  // 719468 those from 0000-03-01 to 1970-01-01. Trace for 1970-01-01: y 1969, era 4, yoe 369, doy
  // 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days counted so far before dividing by 365, so the last day of an era (doe
  // 146096) still yields yoe 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence year + 1.
  return CivilDate{m <= 2 ? y + 1 : y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::int64_t german_civil_year(std::uint64_t s) {
  constexpr std::uint64_t kWinterOffset = 3600;
  // Only the last hour of a year moves; for any other instant the offset
  // cannot change the year, so winter time serves all year round.
  std::uint64_t local = s > UINT64_MAX - kWinterOffset ? UINT64_MAX : s + kWinterOffset;
  // Example: 1767222000 (23:00 UTC on 31 December 2025) plus 3600 falls in day 20454, which is 1
  // January 2026.
  return civil_from_days(static_cast<std::int64_t>(local / 86400)).year;
}

std::string format_utc_date(std::uint64_t s) {
  CivilDate c = civil_from_days(static_cast<std::int64_t>(s / 86400));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

std::string format_utc_date_time(std::uint64_t s) {
  char buf[32];
  // Seconds are dropped: 45296 gives "1970-01-01 12:34 UTC".
  std::snprintf(buf, sizeof buf, " %02u:%02u UTC", static_cast<unsigned>((s % 86400) / 3600),
                static_cast<unsigned>((s % 3600) / 60));
  return format_utc_date(s) + buf;
}

std::optional<RetentionClass> parse_retention_class(std::string_view text) {
  std::string t = ascii_lower(trim_white_space(text));
  if (t == "brief") return RetentionClass::Brief;
  if (t == "beleg") return RetentionClass::Beleg;
  if (t == "buch") return RetentionClass::Buch;
  return std::nullopt;
}

std::string_view retention_class_name(RetentionClass c) {
  switch (c) {
    case RetentionClass::Brief: return "brief";
    case RetentionClass::Beleg: return "beleg";
    case RetentionClass::Buch: return "buch";
  }
  return "brief";
}

// Brief gives 6, Beleg 8 and Buch 10 years, following the enumerator values.
unsigned retention_years(RetentionClass c) { return 6 + 2 * static_cast<unsigned>(c); }

}  // namespace pellor
