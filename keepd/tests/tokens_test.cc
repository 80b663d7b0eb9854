/*
 * Tests load_or_create_api_tokens, which reads an admin and an auditor token from a TAB-separated
 * file. When the file lacks a usable pair, it writes a fresh pair of 32 lower-case hex characters
 * in its place. Also tested are resolve_token_role, which maps a presented token to a role, and
 * warn_if_token_file_exposed, which writes a stderr warning when the file's mode lets group or
 * others read it. The TokensTest fixture gives each test its own folder named by process id and
 * test name, removed before and after. The token file sits in a keys subfolder that exists only
 * once a test writes it.
 */
#include "tokens.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/os.h"
#include "platform/target.h"

namespace pellor::keepd {
namespace {

// A folder where a file should be, in the system's words (Windows refuses the open).
std::string folder_error(const std::string& path) { return path + ": a folder, not a regular file"; }


class TokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests from sharing files.
    // Removing first clears what a run that never reached TearDown left behind.
    dir_ = (std::filesystem::temp_directory_path() /
            ("pellor-tokens-" + std::to_string(os::process_id()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::remove_all(dir_);
    path_ = dir_ + "/keys/api-tokens.tsv";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
  // failed write.
  void write(const std::string& text) {
    ASSERT_TRUE(fs::create_dirs(fs::parent_path(path_)));
    ASSERT_TRUE(fs::write_file(path_, text));
  }
  // <missing> stands for a file that could not be read, so a comparison against expected text
  // fails visibly.
  std::string read() { return fs::read_file(path_).value_or("<missing>"); }

  static bool is_fresh_token(const std::string& t) {
    return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  std::string dir_, path_;
};

// A usable file has non-empty admin and auditor values. A value is everything after the first TAB,
// with surrounding blanks and TABs trimmed; CRLF endings are accepted, the last line of a key
// wins, and unknown or comment lines are skipped. Such a file must come back byte for byte
// unchanged.
TEST_F(TokensTest, UsableFilesAreReadAndLeftAlone) {
  struct Case {
    std::string text, admin, auditor;
  } cases[] = {
      {"admin\tA1\nauditor\tB2\n", "A1", "B2"},
      {"admin\tA1\r\nauditor\tB2\r\n", "A1", "B2"},
      {"admin\t  A1 \t\nauditor\t B2\n", "A1", "B2"},
      {"auditor\tB2\nadmin\tA1", "A1", "B2"},                     // any order, no final LF
      {"admin\tX\nadmin\tA1\nauditor\tB2\n", "A1", "B2"},           // later line wins
      {"admin\tA\t1\nauditor\tB2\n", "A\t1", "B2"},                 // further TABs belong to the value
      {"# note\nadmin\tA1\nother\tZ\nauditor\tB2\n", "A1", "B2"},   // other lines ignored
      {"admin\tsame\nauditor\tsame\n", "same", "same"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto t = load_or_create_api_tokens(path_);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->admin, c.admin) << c.text;
    EXPECT_EQ(t->auditor, c.auditor) << c.text;
    EXPECT_EQ(read(), c.text) << "rewritten: " << c.text;
  }
}

// Each case lacks a key or has one whose trimmed value is empty, a key in the wrong case, a blank
// in place of the TAB, a byte-order mark before the first key, or bytes that are not UTF-8. The
// whole file is then replaced by two distinct new tokens in a fixed two-line form.
TEST_F(TokensTest, UnusableFilesGetAFreshPair) {
  const std::string cases[] = {
      "",
      "Admin\tA1\nauditor\tB2\n",              // key is case-sensitive
      "admin A1\nauditor\tB2\n",               // blank instead of TAB
      "admin\tA1\nauditor\tB2\nadmin\t \n",    // later empty value wins
      "\xEF\xBB\xBF" "admin\tA1\nauditor\tB2\n",  // byte-order mark hides the first key
      "admin\tA1\nauditor\t\xFF\n",            // not UTF-8
      "admin\tA1\n",
  };
  for (const auto& text : cases) {
    write(text);
    auto t = load_or_create_api_tokens(path_);
    ASSERT_TRUE(t) << text;
    EXPECT_TRUE(is_fresh_token(t->admin)) << text;
    EXPECT_TRUE(is_fresh_token(t->auditor)) << text;
    EXPECT_NE(t->admin, t->auditor);
    EXPECT_EQ(read(), "admin\t" + t->admin + "\nauditor\t" + t->auditor + "\n") << text;
    // The fresh file must be 0600: read and write for the owner only.
    if (!os::kWindows) {  // POSIX mode bits; Windows files take the folder's access list
      EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
}

// The first call creates keys/ and the file; the second must read back the same pair instead of
// generating another.
TEST_F(TokensTest, MissingFolderAndFileAreCreatedOnceThenKept) {
  auto first = load_or_create_api_tokens(path_);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(is_fresh_token(first->admin));
  auto second = load_or_create_api_tokens(path_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->admin, first->admin);
  EXPECT_EQ(second->auditor, first->auditor);
}

// Eight threads race, first on a missing file and then on a broken one. All must return one pair,
// and that pair must be what the file holds afterwards, so no caller keeps tokens that were
// overwritten.
TEST_F(TokensTest, ConcurrentCreatorsAgreeOnOnePair) {
  for (const char* start : {"", "broken\n"}) {
    std::filesystem::remove_all(dir_);
    if (*start) write(start);
    // Each slot starts as a failure, so a slot no thread filled shows as an error.
    std::vector<Result<ApiTokens>> results(8, fail(ErrorKind::Other, "not run"));
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r, this] { r = load_or_create_api_tokens(path_); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->admin, results[0]->admin);
      EXPECT_EQ(r->auditor, results[0]->auditor);
    }
    EXPECT_EQ(read(), "admin\t" + results[0]->admin + "\nauditor\t" + results[0]->auditor + "\n");
  }
}

// A folder in the file's place is an error naming the path, and the folder is neither removed nor
// replaced.
TEST_F(TokensTest, UnreadableFileIsAnErrorAndStays) {
  ASSERT_TRUE(fs::create_dirs(path_));  // a folder where the file should be
  auto t = load_or_create_api_tokens(path_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, folder_error(path_));
  EXPECT_TRUE(fs::is_dir(path_));
}

// Matching is exact and case-sensitive with no trimming. A token equal to both gives Admin. An
// empty presented token matches nothing, even when a stored token is empty too.
TEST_F(TokensTest, RolesNeedAnExactNonEmptyMatch) {
  struct Case {
    std::string admin, auditor, presented;
    std::optional<Role> role;
  } cases[] = {
      {"a1", "b2", "a1", Role::Admin},
      {"a1", "b2", "b2", Role::Auditor},
      {"same", "same", "same", Role::Admin},
      {"a1", "b2", "A1", std::nullopt},
      {"a1", "b2", "a1 ", std::nullopt},
      {"a1", "b2", "a", std::nullopt},
      {"a1", "b2", "", std::nullopt},
      {"", "b2", "", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_token_role(c.admin, c.auditor, c.presented), c.role) << c.presented;
}

// Nothing is printed while the file is missing. Modes 0600 and 0400 stay quiet; any group or other
// bit gives one stderr line with the octal mode, and the expected line contains no token value.
TEST_F(TokensTest, FileReadableByOthersIsNamedWithoutItsContent) {
  Console missing = Console::capture();
  warn_if_token_file_exposed(path_, missing);
  EXPECT_EQ(missing.captured_err(), "");
  write("admin\tsecret-admin\nauditor\tsecret-auditor\n");
  if (os::kWindows) GTEST_SKIP() << "mode bits; the access lists of Windows are PrivateAclTest's";
  const struct {
    unsigned mode;
    const char* warning;
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0640, "(mode 0640)"},
      {0604, "(mode 0604)"},
      {0644, "(mode 0644)"},
      {0660, "(mode 0660)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::set_mode(path_, c.mode));
    Console console = Console::capture();
    warn_if_token_file_exposed(path_, console);
    const std::string expected =
        *c.warning && !os::kWindows ? "warning: token file " + path_ + " is readable by group or others " + c.warning + "\n" : "";
    EXPECT_EQ(console.captured_err(), expected) << std::oct << c.mode;
    EXPECT_EQ(console.captured_out(), "");
  }
}

}  // namespace
}  // namespace pellor::keepd
