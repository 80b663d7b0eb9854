/*
 * Tests Windows decision rules that take plain numbers, strings or rule lists, each through a
 * table of inputs and expected results. The rules cover which reparse tags are links, which access
 * rules grant a right to anyone beyond the owner side, and how console stop events map to actions.
 * They also cover command-line splitting, not-found error codes, file-time conversion and console
 * text between UTF-16 and UTF-8.
 */
#include "platform/win_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pellor::win {
namespace {

// Only the three link tags and a zero tag count as links. Every other tag in the table, such as
// deduplicated, compressed, cloud or HSM files, is not a link.
TEST(WinRulesTest, OnlySymbolicMountPointAndWslLinksAreLinks) {
  struct Case {
    std::uint32_t tag;
    const char* what;
    bool link;
  } cases[] = {
      {0xA000000Cu, "symbolic link", true},
      {0xA0000003u, "mount point (junction)", true},
      {0xA000001Du, "WSL link", true},
      {0x80000013u, "deduplicated", false},
      {0x80000017u, "WOF compressed", false},
      {0x9000001Au, "cloud files", false},
      {0x9000601Au, "cloud files, another form", false},
      {0xC0000004u, "HSM", false},
      {0x8000001Bu, "app execution alias", false},
      {0x80000023u, "AF_UNIX socket", false},
      {0x00000000u, "none told", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_link_reparse_tag(c.tag), c.link) << c.what;
}

// As the case names show, an AccessRule's first flag marks an allowing rule and its second one a
// rule that applies only to objects made inside. Then come the rights mask, the SID and the
// display name. The private list shows that SYSTEM, Administrators, OWNER RIGHTS and every SID in
// the owner list are never named.
TEST(WinRulesTest, AnyoneButOwnerSystemAndAdministratorsIsNamed) {
  constexpr std::uint32_t kRead = 0x1;
  constexpr std::uint32_t kWrite = 0x2;
  // Both SIDs belong to the owner side, so the owning account and the asking account are both left
  // out.
  const std::vector<std::string> owner = {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1003"};
  const AccessRule system{true, false, kRead | kWrite, "S-1-5-18", "NT AUTHORITY\\SYSTEM"};
  const AccessRule admins{true, false, kRead | kWrite, "S-1-5-32-544", "BUILTIN\\Administrators"};
  const AccessRule mine{true, false, kRead | kWrite, owner[0], "HOST\\max"};
  const AccessRule asker{true, false, kRead | kWrite, owner[1], "HOST\\svc"};
  const AccessRule owner_rights{true, false, kRead, "S-1-3-4", "OWNER RIGHTS"};
  const AccessRule users{true, false, kRead, "S-1-5-32-545", "Users"};
  const AccessRule other{true, false, kRead, "S-1-5-21-1-2-3-1002", "HOST\\eva"};
  const AccessRule backup{true, false, kRead, "S-1-5-32-551", "BUILTIN\\Backup Operators"};
  struct Case {
    const char* what;
    std::vector<AccessRule> rules;
    const char* named;
  } cases[] = {
      {"private list", {system, admins, mine, asker, owner_rights}, ""},
      {"the three groups", {system, users, {true, false, kRead, "S-1-1-0", "Everyone"}}, "Users, Everyone"},
      {"another account", {mine, other}, "HOST\\eva"},
      {"any other group", {admins, backup, users}, "BUILTIN\\Backup Operators, Users"},
      {"a right not asked for", {{true, false, kWrite, "S-1-5-32-545", "Users"}}, ""},
      {"a denying rule", {{false, false, kRead, "S-1-5-32-545", "Users"}}, ""},
      {"only for what is made inside", {{true, true, kRead, "S-1-5-32-545", "Users"}}, ""},
      {"named once", {users, users}, "Users"},
  };
  // A rule is named only when it allows, is not inside-only, and shares a bit with the asked mask.
  // Names come in rule order, joined by ", ", with each name given once. A kWrite rule against a
  // kRead request names nothing.
  for (const auto& c : cases) EXPECT_EQ(others_granted(c.rules, kRead, owner, ""), c.named) << c.what;
  // The suffix goes after every name, not once after the list.
  EXPECT_EQ(others_granted({other, users}, kRead, owner, " may write"), "HOST\\eva may write, Users may write");
}

// Ctrl-C and Ctrl-Break only note the stop. Closing, logoff and shutdown also wait for the running
// step. Codes 3, 4 and anything above 6 pass.
TEST(WinRulesTest, ClosingLogoffAndShutdownWaitForTheRunningStep) {
  struct Case {
    std::uint32_t event;
    const char* what;
    ConsoleStop action;
  } cases[] = {
      {0, "Ctrl-C", ConsoleStop::Note},
      {1, "Ctrl-Break", ConsoleStop::Note},
      {2, "window closed", ConsoleStop::NoteAndWait},
      {5, "logoff", ConsoleStop::NoteAndWait},
      {6, "shutdown", ConsoleStop::NoteAndWait},
      {3, "unused code", ConsoleStop::Pass},
      {4, "unused code", ConsoleStop::Pass},
      {7, "unknown", ConsoleStop::Pass},
  };
  for (const auto& c : cases) EXPECT_EQ(console_stop_action(c.event), c.action) << c.what;
}

// Worked example: in a \\\\"b c" there are four backslashes, so n is 2. They give two backslashes,
// and the quote then groups "b c", which yields \\b c. Quotes join the text around them into one
// word, an unclosed quote runs to the end, and "" gives an empty word.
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
  // With the parent known, code 3 counts only when the parent is not a folder. Codes 2 and 53
  // count either way, and 5 and 206 never count.
  for (const auto& c : cases)
    EXPECT_EQ(is_not_found_code(c.code, c.parent_is_folder), c.not_found) << c.code << " " << c.parent_is_folder;
}

TEST(WinRulesTest, FileTimeCountsFrom1601AndClampsAt1970) {
  // File times count 100 ns ticks since 1601, and 116444736000000000 ticks is the Unix epoch.
  // Every time at or before it clamps to 0.
  EXPECT_EQ(unix_nanos_from_file_time(0), 0u);
  EXPECT_EQ(unix_nanos_from_file_time(116444736000000000ull - 1), 0u);
  EXPECT_EQ(unix_nanos_from_file_time(116444736000000000ull), 0u);
  // One tick past the epoch is 100 ns.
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
    // A fresh decoder for each row, so no held half of a pair leaks into the next row.
    ConsoleInputDecoder decoder;
    EXPECT_EQ(decoder.feed(c.units), c.utf8);
    EXPECT_EQ(console_output_text(c.utf8), c.units);
  }
  // A pair split over two reads, and halves that have no partner.
  ConsoleInputDecoder decoder;
  // A high half at the end of a read is held back, and only "a" comes out.
  EXPECT_EQ(decoder.feed(u"a\xD83D"), "a");
  // The held half pairs with the next read's low half, giving one four-byte UTF-8 sequence before
  // "b".
  EXPECT_EQ(decoder.feed(u"\xDCE7" u"b"), "\xF0\x9F\x93\xA7" "b");
  // Halves without a partner each become the UTF-8 form of U+FFFD.
  EXPECT_EQ(decoder.feed(std::u16string(u"\xD83D" u"c\xDC00", 3)), "\xEF\xBF\xBD" "c\xEF\xBF\xBD");
  // Bytes that are no UTF-8 still reach the console, each broken sequence as one U+FFFD.
  EXPECT_EQ(console_output_text("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");
  // The cut sequence before "x" gives one U+FFFD, and the five bytes after it give three.
  EXPECT_EQ(console_output_text("\xE2\x80x\xC0\xAF\xED\xA0\x80"), u"\uFFFDx\uFFFD\uFFFD\uFFFD");
  // End of input is a read that begins with the 0x1A character. The same character after text, or
  // an empty read, is not an end.
  EXPECT_TRUE(is_console_end_of_input(u"\x1A\r\n"));
  EXPECT_FALSE(is_console_end_of_input(u"a\x1A"));
  EXPECT_FALSE(is_console_end_of_input(u""));
}

}  // namespace
}  // namespace pellor::win
