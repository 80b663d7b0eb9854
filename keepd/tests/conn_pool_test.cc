/*
 * Checks that TimeoutTally reports a connection timeout at once. It then holds later ones back
 * until 60 seconds after its last line, and at that point reports how many came since, the current
 * one included.
 */
#include "conn_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellor::keepd {
namespace {

constexpr std::uint64_t kSecond = 1000000000ull;

TEST(ConnPoolTest, TimeoutsAreCountedIntoOneLineAMinute) {
  const std::string closed = " connection(s) closed without a complete request";
  struct Step {
    std::uint64_t at_secs;
    std::optional<std::string> line;
  } steps[] = {
      {100, "conn timeouts: 1" + closed},
      {101, std::nullopt},
      {130, std::nullopt},
      {159, std::nullopt},
      {160, "conn timeouts: 4" + closed + " in the last 60 s"},
      {400, "conn timeouts: 1" + closed + " in the last 240 s"},
  };
  TimeoutTally tally;
  // note takes nanoseconds, hence the scaling by kSecond.
  for (const auto& s : steps) EXPECT_EQ(tally.note(s.at_secs * kSecond), s.line) << s.at_secs;
}

}  // namespace
}  // namespace pellor::keepd
