// Unix seconds, UTC calendar dates and the retention classes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellor {

// Whole seconds since 1970 UTC, truncated; 0 when the clock reads earlier.
std::uint64_t get_unix_seconds();

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// "Y-M-D" (each piece an optional "+" and digits) to the seconds of 00:00 UTC;
// none for anything malformed or before 1970. Days 29..31 count on into the
// next month.
std::optional<std::uint64_t> parse_calendar_date(std::string_view text);

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d);
CivilDate civil_from_days(std::int64_t z);  // z >= 0

// The calendar year of an instant in German civil time. At the turn of the
// year that is UTC+1 (never daylight saving), so 23:00:00 UTC on 31 December
// already belongs to the next year.
std::int64_t german_civil_year(std::uint64_t unix_seconds);

std::string format_utc_date(std::uint64_t unix_seconds);       // "2026-05-10"
std::string format_utc_date_time(std::uint64_t unix_seconds);  // "2026-05-10 12:00 UTC"

enum class RetentionClass { Brief = 0, Beleg = 1, Buch = 2 };

std::optional<RetentionClass> parse_retention_class(std::string_view text);
std::string_view retention_class_name(RetentionClass c);
unsigned retention_years(RetentionClass c);

inline constexpr RetentionClass kAllRetentionClasses[] = {RetentionClass::Brief, RetentionClass::Beleg,
                                                          RetentionClass::Buch};

}  // namespace pellor
