#include "bytes.h"

#include <gtest/gtest.h>

#include <string_view>

namespace pellor {
namespace {

using namespace std::string_view_literals;

TEST(BytesTest, FindBytesGivesTheFirstWholeOccurrence) {
  struct Case {
    std::string_view hay, needle;
    long at;  // -1: none
  } cases[] = {
      {"abcabc", "abc", 0}, {"xxabcabc", "bca", 3}, {"aaab", "aab", 1}, {"abc", "abcd", -1},
      {"abc", "", 0},       {"", "a", -1},          {"ab\0c"sv, "\0c"sv, 2}, {"abab", "bb", -1},
      {"tail", "il", 2},
  };
  for (const auto& c : cases) {
    const char* p = find_bytes(c.hay.data(), c.hay.size(), c.needle.data(), c.needle.size());
    EXPECT_EQ(p ? p - c.hay.data() : -1, c.at) << c.hay << " / " << c.needle;
  }
}

TEST(BytesTest, FindLastByteLooksOnlyInsideTheRange) {
  std::string_view s = "a\nb\nc";
  EXPECT_EQ(find_last_byte(s.data(), '\n', s.size()), s.data() + 3);
  EXPECT_EQ(find_last_byte(s.data(), '\n', 3), s.data() + 1);
  EXPECT_EQ(find_last_byte(s.data(), '\n', 1), nullptr);
  EXPECT_EQ(find_last_byte(s.data(), '\n', 0), nullptr);
}

}  // namespace
}  // namespace pellor
