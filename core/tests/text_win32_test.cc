// UTF-8 and UTF-16 conversions of the Windows platform layer.
#include <gtest/gtest.h>

#include "platform/win32_util.h"
#include "text.h"

namespace pellor::win32 {
namespace {

TEST(WideTextTest, ConversionsRoundTripAndKeepBadInputVisible) {
  for (const std::string text : {"", "plain", "Prüfung", "\xE2\x82\xAC 5", "\xF0\x9F\x93\xA7 mail"}) {
    auto wide = widen(text);
    ASSERT_TRUE(wide) << text;
    EXPECT_EQ(narrow(*wide), text);
  }
  EXPECT_EQ(narrow(std::wstring(1, wchar_t(0xD83D)) + L"x"), "\xED\xA0\xBDx");  // lone high half
  EXPECT_FALSE(is_valid_utf8(narrow(std::wstring(1, wchar_t(0xDC00)))));
  EXPECT_FALSE(widen("bad \xC3"));
  EXPECT_FALSE(widen(std::string("nul\0inside", 10)));
}

}  // namespace
}  // namespace pellor::win32
