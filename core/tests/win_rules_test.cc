#include "platform/win_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellor::win {
namespace {

TEST(WinRulesTest, CommandLineSplitsByTheWindowsRules) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* line;
    Words words;
  } cases[] = {
      {R"(keepd.exe version)", {"keepd.exe", "version"}},
      {"keepd.exe \t search  from:acme\t", {"keepd.exe", "search", "from:acme"}},
      {R"("C:\Program Files\keepd.exe" export "D:\out dir" case:1)",
       {R"(C:\Program Files\keepd.exe)", "export", R"(D:\out dir)", "case:1"}},
      // 2n backslashes before a quote: n backslashes, the quote groups.
      {R"(a "b\\" c)", {"a", R"(b\)", "c"}},
      {R"(a \\\\"b c")", {"a", R"(\\b c)"}},
      // 2n+1: n backslashes and a literal quote.
      {R"(a \"b)", {"a", R"("b)"}},
      {R"(a \\\"b)", {"a", R"(\"b)"}},
      // Backslashes not before a quote are literal.
      {R"(a C:\dir\\file\)", {"a", R"(C:\dir\\file\)"}},
      // Two quotes in a row inside quotes give one literal quote.
      {R"("a ""quoted"" word")", {R"(a "quoted" word)"}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"(ab"c d"e f)", {"abc de", "f"}},
      {R"(a "open to the end)", {"a", "open to the end"}},
      {"", {}},
      {"   ", {}},
      {"keepd.exe s\xC3\xA9", {"keepd.exe", "s\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

TEST(WinRulesTest, NotFoundCodesAreFilePathDriveAndNetwork) {
  for (int code : {2, 3, 15, 53, 67}) EXPECT_TRUE(is_not_found_code(code)) << code;
  for (int code : {0, 1, 5, 32, 80, 183, 10060}) EXPECT_FALSE(is_not_found_code(code)) << code;
}

// "Path not found" below a folder that is there is a name the system could not
// use (too long, say): a purge must not take it for an object already gone.
TEST(WinRulesTest, PathNotFoundCountsOnlyWhenTheParentIsMissing) {
  struct Case {
    int code;
    bool parent_is_folder;
    bool not_found;
  } cases[] = {
      {3, false, true}, {3, true, false}, {2, true, true}, {2, false, true},
      {53, true, true}, {5, false, false}, {206, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_not_found_code(c.code, c.parent_is_folder), c.not_found) << c.code << " " << c.parent_is_folder;
}

TEST(WinRulesTest, FileTimeCountsFrom1601AndClampsAt1970) {
  EXPECT_EQ(unix_nanos_from_file_time(0), 0u);
  EXPECT_EQ(unix_nanos_from_file_time(116444736000000000ull - 1), 0u);
  EXPECT_EQ(unix_nanos_from_file_time(116444736000000000ull), 0u);
  EXPECT_EQ(unix_nanos_from_file_time(116444736000000001ull), 100u);
  // 2026-01-01 00:00:00 UTC.
  EXPECT_EQ(unix_nanos_from_file_time(116444736000000000ull + 1767225600ull * 10000000ull),
            1767225600ull * 1000000000ull);
}

// What keepcap reads from a console and what both programs write to one.
TEST(WinRulesTest, ConsoleTextIsUtf16OnTheConsoleAndUtf8Inside) {
  struct Case {
    std::u16string units;
    std::string utf8;
  } cases[] = {
      {u"1 C:\\Queue\\Pr\u00FCfung.msg\r\n", "1 C:\\Queue\\Pr\xC3\xBC" "fung.msg\r\n"},
      {u"pellor-journal init \u2014 1.0.0", "pellor-journal init \xE2\x80\x94 1.0.0"},
      {u"\U0001F4E7 x", "\xF0\x9F\x93\xA7 x"},
      {u"", ""},
  };
  for (const auto& c : cases) {
    ConsoleInputDecoder decoder;
    EXPECT_EQ(decoder.feed(c.units), c.utf8);
    EXPECT_EQ(console_output_text(c.utf8), c.units);
  }
  // A pair split over two reads, and halves that have no partner.
  ConsoleInputDecoder decoder;
  EXPECT_EQ(decoder.feed(u"a\xD83D"), "a");
  EXPECT_EQ(decoder.feed(u"\xDCE7" u"b"), "\xF0\x9F\x93\xA7" "b");
  EXPECT_EQ(decoder.feed(std::u16string(u"\xD83D" u"c\xDC00", 3)), "\xEF\xBF\xBD" "c\xEF\xBF\xBD");
  // Bytes that are no UTF-8 still reach the console, each broken sequence as one U+FFFD.
  EXPECT_EQ(console_output_text("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");
  EXPECT_EQ(console_output_text("\xE2\x80x\xC0\xAF\xED\xA0\x80"), u"\uFFFDx\uFFFD\uFFFD\uFFFD");
  EXPECT_TRUE(is_console_end_of_input(u"\x1A\r\n"));
  EXPECT_FALSE(is_console_end_of_input(u"a\x1A"));
  EXPECT_FALSE(is_console_end_of_input(u""));
}

}  // namespace
}  // namespace pellor::win
