/*
 * Checks the text rules for Windows paths: which forms count as absolute, how a path splits into
 * parent and last name, how pieces are joined, and how a queue path resolves against a base. It
 * also covers the rewrite of absolute paths into the verbatim long form and which component names
 * a reserved device. Each test runs a table of rows through one function and streams the failing
 * input into the message. The rows serve as the specification, and a new rule is added as a row.
 */
#include "platform/win_path.h"

#include <gtest/gtest.h>

namespace pellor::winpath {
namespace {

// Absolute means a drive letter followed by either separator, or two leading separators, which
// covers shares, verbatim paths and device paths.
TEST(WinPathTest, AbsoluteMeansDriveAndSeparatorOrTwoSeparators) {
  for (const char* p : {"C:\\x", "c:/x", "C:\\", "\\\\server\\share\\q", "//server/share", "\\\\?\\C:\\x",
                        "\\\\.\\pipe\\p"})
    EXPECT_TRUE(is_absolute(p)) << p;
  // "C:" and "C:x" depend on the drive's current folder, and "\x" and "/x" depend on the current
  // drive, so all four are relative. A digit before the colon is not a drive letter.
  for (const char* p : {"", "x", "queue\\a", "C:", "C:x", "\\x", "/x", "1:\\x"}) EXPECT_FALSE(is_absolute(p)) << p;
}

// Trailing separators are ignored and a doubled separator counts as one, so "a\\b" gives parent
// "a". The parent of a name directly under a root keeps the root's separator ("C:\" rather than
// "C:"). A bare root has neither parent nor name, and an empty path is not a bare root.
TEST(WinPathTest, ParentFileNameAndBareRoots) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
    bool bare_root;
  } cases[] = {
      {"D:\\mail\\archive", "D:\\mail", "archive", false},
      {"D:\\mail\\archive\\", "D:\\mail", "archive", false},
      {"D:/mail/archive", "D:/mail", "archive", false},
      {"D:\\mail/archive", "D:\\mail", "archive", false},
      {"C:\\archive", "C:\\", "archive", false},
      {"C:\\", "", "", true},
      {"C:", "", "", true},
      {"C:archive", "C:", "archive", false},
      {"\\\\nas\\share\\archive", "\\\\nas\\share\\", "archive", false},
      {"\\\\nas\\share\\", "", "", true},
      {"\\\\?\\C:\\archive", "\\\\?\\C:\\", "archive", false},
      {"\\", "", "", true},
      {"\\archive", "\\", "archive", false},
      {"archive", "", "archive", false},
      {"a\\\\b", "a", "b", false},
      {"", "", "", false},
  };
  // All three functions see the same row, so parent, name and the bare-root flag must agree for
  // each path.
  for (const auto& c : cases) {
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
    EXPECT_EQ(is_bare_root(c.path), c.bare_root) << c.path;
  }
}

// A backslash is added only when the base does not already end in either separator, and an empty
// base gives the name alone.
TEST(WinPathTest, JoinInsertsOneBackslash) {
  EXPECT_EQ(join_path("D:\\mail", "index"), "D:\\mail\\index");
  EXPECT_EQ(join_path("D:\\mail\\", "index"), "D:\\mail\\index");
  EXPECT_EQ(join_path("D:/mail/", "index"), "D:/mail/index");
  EXPECT_EQ(join_path("", "index"), "index");
}

// An absolute path replaces the base. A path that starts with a separator takes only the base's
// root, so "C:\MailServer" with "\q\a.msg" becomes "C:" plus "\q\a.msg". A base without a root
// leaves such a path unchanged. The path's own separators stay as written.
TEST(WinPathTest, QueuePathsResolveByDriveShareAndSeparatorRules) {
  struct Case {
    const char* base;
    const char* path;
    const char* resolved;
  } cases[] = {
      {"C:\\MailServer", "queue\\a.msg", "C:\\MailServer\\queue\\a.msg"},
      {"C:\\MailServer\\", "queue/a.msg", "C:\\MailServer\\queue/a.msg"},
      {"C:\\MailServer", "D:\\q\\a.msg", "D:\\q\\a.msg"},
      {"C:\\MailServer", "d:/q/a.msg", "d:/q/a.msg"},
      {"C:\\MailServer", "\\\\nas\\share\\a.msg", "\\\\nas\\share\\a.msg"},
      {"C:\\MailServer", "\\\\?\\C:\\q\\a.msg", "\\\\?\\C:\\q\\a.msg"},
      // A drive without a separator replaces the base.
      {"C:\\MailServer", "D:a.msg", "D:a.msg"},
      // A leading separator without a drive: on the base's drive or share.
      {"C:\\MailServer", "\\q\\a.msg", "C:\\q\\a.msg"},
      {"C:\\MailServer", "/q/a.msg", "C:/q/a.msg"},
      {"\\\\nas\\share\\mail", "\\q\\a.msg", "\\\\nas\\share\\q\\a.msg"},
      {"MailServer", "\\q\\a.msg", "\\q\\a.msg"},
      // Empty path: the base with a separator behind it; empty base: relative.
      {"C:\\MailServer", "", "C:\\MailServer\\"},
      {"C:\\MailServer\\", "", "C:\\MailServer\\"},
      {"", "queue\\a.msg", "queue\\a.msg"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(c.base, c.path), c.resolved) << c.base << " + " << c.path;
}

// Every absolute path goes to the wide functions in the form without a length
// limit, rewritten first as the system would rewrite the short form.
TEST(WinPathTest, LongPathFormOfAbsolutePaths) {
  // Forward slashes become backslashes and runs of separators collapse. "." is dropped and ".."
  // removes one name but never climbs above the root. The last name loses its trailing dots and
  // blanks, while "..." stays a name. A share gets the UNC prefix and a trailing separator when
  // only the share is given.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {R"(C:\ProgramData\pellor-journal\keepd.cfg)", R"(\\?\C:\ProgramData\pellor-journal\keepd.cfg)"},
      {"C:/a//b/", R"(\\?\C:\a\b\)"},
      {R"(C:\)", R"(\\?\C:\)"},
      {R"(C:\a\.\b\..\c)", R"(\\?\C:\a\c)"},
      {R"(C:\..\..\a)", R"(\\?\C:\a)"},
      {R"(C:\a\..)", R"(\\?\C:\)"},
      {R"(C:\a\file. . )", R"(\\?\C:\a\file)"},
      {R"(C:\a\b.)", R"(\\?\C:\a\b)"},
      // Before a separator a name loses one trailing dot and keeps its blanks.
      {R"(C:\dir.\f)", R"(\\?\C:\dir\f)"},
      {R"(C:\dir..\f)", R"(\\?\C:\dir.\f)"},
      {R"(C:\dir \f)", R"(\\?\C:\dir \f)"},
      {R"(C:\dir \)", R"(\\?\C:\dir \)"},
      {R"(C:\a\...\b)", R"(\\?\C:\a\...\b)"},
      {"D:\\Max Mustermann\\Pr\xC3\xBC" "fung", "\\\\?\\D:\\Max Mustermann\\Pr\xC3\xBC" "fung"},
      {R"(\\server\share\dir\f)", R"(\\?\UNC\server\share\dir\f)"},
      {"//server/share/../x", R"(\\?\UNC\server\share\x)"},
      {R"(\\server\share)", R"(\\?\UNC\server\share\)"},
      // Already verbatim, a device, or not absolute: unchanged.
      {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\.\b)"},
      {R"(\\.\pipe\p)", R"(\\.\pipe\p)"},
      {"NUL", "NUL"},
      {R"(queue\a.msg)", R"(queue\a.msg)"},
      {"C:x", "C:x"},
      {R"(\x)", R"(\x)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(long_path_form(c.path), c.want) << c.path;
  // The deep path is 3 + 300 + 1 + 200 = 504 characters and only gains the prefix, so its length
  // neither cuts nor refuses it.
  const std::string deep = "C:\\" + std::string(300, 'a') + "\\" + std::string(200, 'b');
  EXPECT_EQ(long_path_form(deep), "\\\\?\\" + deep);
}

// Any component of an absolute path is checked, including folders in the middle and a name with an
// extension or blanks before the dot. Case does not matter, and the component comes back as
// written. A trailing digit other than 1 to 9, two digits, or extra letters around the name make
// it an ordinary name.
TEST(WinPathTest, DeviceNamesAreFoundInAbsolutePaths) {
  struct Case {
    const char* path;
    const char* device;
  } cases[] = {
      {R"(C:\out\NUL)", "NUL"},
      {R"(C:\out\nul.txt)", "nul.txt"},
      {R"(C:\out\Com1 .log\x)", "Com1 .log"},
      {R"(D:\lpt9)", "lpt9"},
      {R"(\\server\share\aux\f)", "aux"},
      {"C:\\COM\xC2\xB9", "COM\xC2\xB9"},
      {R"(C:\conout$)", "conout$"},
      {R"(C:\out\CON\)", "CON"},
      // Not device names.
      {R"(C:\out\nul1)", ""},
      {R"(C:\out\COM0)", ""},
      {R"(C:\out\COM10)", ""},
      {R"(C:\out\console.txt)", ""},
      {R"(C:\out\xNUL)", ""},
      // Taken as written: verbatim, device and relative paths.
      {R"(\\?\C:\out\NUL)", ""},
      {R"(\\.\NUL)", ""},
      {"NUL", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reserved_device_component(c.path), c.device) << c.path;
}

}  // namespace
}  // namespace pellor::winpath
