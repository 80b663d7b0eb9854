/*
 * Checks the date helpers: parsing a calendar date to Unix seconds at midnight UTC, and converting
 * between day counts and year, month and day. It also covers formatting times in UTC, finding the
 * civil year in Germany, and mapping retention class names to their year counts.
 */
#include "dates.h"

#include <gtest/gtest.h>

namespace pellor {
namespace {

TEST(DatesTest, ParseCalendarDateAcceptsLenientForms) {
  const std::uint64_t jan5 = parse_calendar_date("2026-01-05").value();
  // A parsed date is a midnight, a whole number of 86400-second days.
  EXPECT_EQ(jan5 % 86400, 0u);
  EXPECT_EQ(parse_calendar_date("1970-01-01"), 0u);
  // Leading zeros and a plus sign on each field are accepted and give the same day.
  for (const char* same : {"2026-1-5", "02026-001-005", "+2026-+01-+05"}) EXPECT_EQ(parse_calendar_date(same), jan5) << same;
  // A day past the month's end rolls over: February 2026 has 28 days, so day 30 lands two days
  // into March.
  EXPECT_EQ(parse_calendar_date("2026-02-30"), parse_calendar_date("2026-03-02"));
  EXPECT_EQ(parse_calendar_date("2026-01-01"), 1767225600u);
}

TEST(DatesTest, ParseCalendarDateRefusesMalformed) {
  // Refused are days before the epoch, a month outside 1 to 12, a day outside 1 to 31 and a wrong
  // number of fields. So are spaces or a time part, a leading minus, a doubled sign, hex digits,
  // and fields past the 64-bit range.
  for (const char* bad : {"1969-12-31", "2026-13-01", "2026-00-10", "2026-01-32", "2026-01-00", "2026-01",
                          "2026-01-05-", "2026--01-05", " 2026-01-05", "2026-01-05 10:00", "-2026-01-05",
                          "", "+-01-01", "2026-0x1-01", "99999999999999999999-01-01", "2026-++1-01",
                          "2026-18446744073709551617-01", "2026-01-18446744073709551621"}) {
    EXPECT_FALSE(parse_calendar_date(bad).has_value()) << bad;
  }
}

TEST(DatesTest, CivilRoundTripsAcrossEras) {
  // 146097 days make one 400-year Gregorian cycle, so 146096 and 146097 sit on either side of that
  // boundary.
  for (std::int64_t z : {0LL, 59LL, 60LL, 365LL, 10956LL, 11016LL, 20000LL, 146096LL, 146097LL, 2932896LL}) {
    CivilDate c = civil_from_days(z);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), z) << z;
  }
  CivilDate leap = civil_from_days(days_from_civil(2000, 2, 29));
  EXPECT_EQ(leap.year, 2000);
  EXPECT_EQ(leap.month, 2u);
  EXPECT_EQ(leap.day, 29u);
  // Days before the epoch count back from -1.
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
}

TEST(DatesTest, FormatsCutSeconds) {
  EXPECT_EQ(format_utc_date(0), "1970-01-01");
  std::uint64_t noon = parse_calendar_date("2026-05-10").value() + 12 * 3600;
  EXPECT_EQ(format_utc_date_time(noon), "2026-05-10 12:00 UTC");
  // Seconds are cut, not rounded: 59 seconds past noon still prints 12:00.
  EXPECT_EQ(format_utc_date_time(noon + 59), "2026-05-10 12:00 UTC");
  EXPECT_EQ(format_utc_date(noon), "2026-05-10");
}

TEST(DatesTest, GermanCivilYearTurnsAtElevenUtc) {
  // Each case gives a Unix time and its year in Germany. The year turns at 23:00 UTC on the last
  // day, 3600 seconds before UTC midnight, and the summer offset plays no part. The largest time
  // must give the year of its own UTC day.
  const std::uint64_t new_year = parse_calendar_date("2027-01-01").value();
  struct Case {
    std::uint64_t t;
    std::int64_t year;
  } cases[] = {
      {new_year - 3601, 2026},  // 31 Dec 22:59:59 UTC
      {new_year - 3600, 2027},  // 31 Dec 23:00:00 UTC is midnight in Germany
      {new_year - 1, 2027},
      {new_year, 2027},
      {parse_calendar_date("2026-07-01").value() - 1, 2026},  // summer time never moves the year
      {0, 1970},
      {UINT64_MAX, civil_from_days(static_cast<std::int64_t>(UINT64_MAX / 86400)).year},
  };
  for (const auto& c : cases) EXPECT_EQ(german_civil_year(c.t), c.year) << c.t;
}

TEST(DatesTest, RetentionClasses) {
  // Names match regardless of ASCII case and surrounding white space, newline included. A
  // non-ASCII letter is not folded, and the inner text must match whole.
  EXPECT_EQ(parse_retention_class(" Buch "), RetentionClass::Buch);
  EXPECT_EQ(parse_retention_class("BUCH"), RetentionClass::Buch);
  EXPECT_EQ(parse_retention_class("brief\n"), RetentionClass::Brief);
  EXPECT_EQ(parse_retention_class("beleg"), RetentionClass::Beleg);
  for (const char* bad : {"briefe", "b rief", "", "BÜCH"}) EXPECT_FALSE(parse_retention_class(bad)) << bad;
  EXPECT_EQ(retention_years(RetentionClass::Brief), 6u);
  EXPECT_EQ(retention_years(RetentionClass::Beleg), 8u);
  EXPECT_EQ(retention_years(RetentionClass::Buch), 10u);
  EXPECT_EQ(retention_class_name(RetentionClass::Beleg), "beleg");
}

// The clock must read above a fixed Unix time.
TEST(DatesTest, ClockIsAfter2020) { EXPECT_GT(get_unix_seconds(), 1577836800u); }

}  // namespace
}  // namespace pellor
