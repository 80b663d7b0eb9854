/*
 * Checks the key=value configuration reader and the loader that picks one file from a list of
 * candidates. parse_config_text runs once plainly and once with known keys, flag keys, a warning
 * list and a file label. The second run must give the same map, so warnings never change what is
 * read. load_config_map and load_config_file take the first candidate that exists and is UTF-8
 * text, and pass over invalid ones with a warning. They stop with an error at a candidate that
 * exists but cannot be read, and warn_if_named_file_missing runs after loading.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"

namespace pellor {
namespace {

// Each case parses a whole text and looks up one key. A later line overrides an earlier one, so a
// ends as 3, and lines starting with # are skipped. Only the first = splits a line, so the value
// keeps any later = and a trailing # part. Keys match case-sensitively, and a line without = adds
// nothing. A byte-order mark is dropped only at the very start of the text; in a later line it
// stays in the key.
TEST(ConfigTest, ParsesLinesByTheFileRules) {
  struct Case {
    const char* text;
    const char* key;
    const char* expected;  // nullptr: key absent
  } cases[] = {
      {"a=1\na = 2\n a =1\n# a=2\na=3", "a", "3"},
      {"  key   =   some value = x   \n", "key", "some value = x"},
      {"path = /var/x # main\n", "path", "/var/x # main"},
      {"novalue\n", "novalue", nullptr},
      {"empty=\n", "empty", ""},
      {"Archive_Dir = x\n", "archive_dir", nullptr},
      {"a=1\r\nb=2\r\n", "b", "2"},
      {"a=1\r\nb=2\r\n", "a", "1"},
      // A leading byte-order mark is no part of the first line.
      {"\xEF\xBB\xBF" "a=1\n", "a", "1"},
      {"\xEF\xBB\xBF#b=1\n", "\xEF\xBB\xBF#b", nullptr},
      {"\xEF\xBB\xBF#b=1\n", "#b", nullptr},
      {"a=1\n\xEF\xBB\xBF" "b=2\n", "\xEF\xBB\xBF" "b", "2"},
      {"=v\n", "", "v"},
      {"\xE3\x80\x80k\xC2\xA0=\xC2\xA0v\xE2\x80\xA8\n", "k", "v"},
      {"x = \"quoted\\path\"\n", "x", "\"quoted\\path\""},
  };
  for (const auto& c : cases) {
    // The white space case shows that trimming around key and value covers multi-byte white space
    // as well as ASCII spaces; the quote case shows that quotes and backslashes are kept as
    // written.
    ConfigMap map = parse_config_text(c.text);
    auto it = map.find(c.key);
    if (c.expected == nullptr) {
      EXPECT_EQ(it, map.end()) << c.text;
    } else {
      ASSERT_NE(it, map.end()) << c.text;
      EXPECT_EQ(it->second, c.expected) << c.text;
    }
  }
}

// Each mistake gets one warning naming its line, and the map is what it was without warnings.
TEST(ConfigTest, MistakesAreWarnedAboutAndTakenAsBefore) {
  // Any other key draws an unknown-key warning but still stays in the map, because the map must
  // equal the plain parse.
  const std::vector<std::string_view> known = {"archive_dir", "spool_dir", "encrypt"};
  // encrypt is a flag key; the second string is what a value that is not a flag is taken to mean,
  // and it ends that warning.
  const std::vector<FlagKey> flags = {{"encrypt", "false (encryption off)"}};
  // The tail every not-a-flag warning shares after the quoted value; accepted spellings are lower
  // case only, so True is refused just like on, and an empty value is refused too.
  const std::string not_a_flag = "\" is not one of 1, yes, true, 0, no, false (in small letters); it means false (encryption off)";
  struct Case {
    const char* text;
    std::vector<std::string> warnings;
  } cases[] = {
      {"archive_dir = /a\n# spool_dir = x\n\nspool_dir=/s\n", {}},
      {"\xEF\xBB\xBF" "archive_dir = /a\n", {}},
      {"spool_dir = /s\narchiv_dir = /a\n", {"f line 2: unknown key \"archiv_dir\" is ignored"}},
      {"archive_dir: /a\n", {"f line 1: no \"=\" in \"archive_dir: /a\"; the line is ignored"}},
      {"archive_dir = /a # main\n",
       {"f line 1: the value of archive_dir holds \" #\"; it is taken whole (a comment needs a line of its own)"}},
      {"archive_dir = \"/a b\"\n", {"f line 1: the value of archive_dir holds quotes; they are part of the value"}},
      {"a\r\nspool_dir = 'x'\r\n",
       {"f line 1: no \"=\" in \"a\"; the line is ignored",
        "f line 2: the value of spool_dir holds quotes; they are part of the value"}},
      {"encrypt = yes\nencrypt = false\nencrypt = 1\n",
       {"f line 2: encrypt is given again (first at line 1); this later value is used",
        "f line 3: encrypt is given again (first at line 1); this later value is used"}},
      {"encrypt = on\n", {"f line 1: encrypt = \"on" + not_a_flag}},
      {"encrypt = True\n", {"f line 1: encrypt = \"True" + not_a_flag}},
      {"encrypt =\n", {"f line 1: encrypt = \"" + not_a_flag}},
      {"spool_dir = /var/sp\xE2\x80\x8Bool\n",
       {"f line 1: the value of spool_dir holds invisible characters (U+200B); they are part of the value"}},
      // White space at the ends is trimmed; inside, a no-break space counts, and each character is named once.
      {"archive_dir = /a\xC2\xA0" "b\xEF\xBB\xBF\xC2\xA0\xEF\xBB\xBF\xC2\xA0\n",
       {"f line 1: the value of archive_dir holds invisible characters (U+00A0, U+FEFF); they are part of the value"}},
      {"spool_dir = /var/spool \xC3\xA4\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    // f is the label that starts each warning, followed by the line number counted from 1; CR LF
    // lines count as one line each.
    ConfigMap map = parse_config_text(c.text, known, &warnings, "f", flags);
    // Comparing with the warning-free parse proves the checks only report: a repeated key still
    // takes its last value and an unknown key still stays in the map.
    EXPECT_EQ(map, parse_config_text(c.text)) << c.text;
    EXPECT_EQ(warnings, c.warnings) << c.text;
  }
}

// A key present with an empty value returns that empty string; only a missing key falls back to
// the default.
TEST(ConfigTest, GetOrReturnsStoredEmptyValueNotDefault) {
  ConfigMap map = parse_config_text("empty=\n");
  EXPECT_EQ(config_get_or(map, "empty", "dflt"), "");
  EXPECT_EQ(config_get_or(map, "absent", "dflt"), "dflt");
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // The folder name joins the run's random seed and the test name, so tests and repeated runs do
  // not share files.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pellor-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    // Binary mode writes the bytes exactly, so the invalid and empty files hold just what each
    // test gives them.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir_;
};

// Candidates are tried in order, and a missing one is skipped without a word. One that is not
// UTF-8 is passed over with a warning, and the first readable one is used alone. An empty file is
// readable, so it wins and the b in later.cfg is never merged in. When nothing is usable the
// result is still a value: an empty map with an empty path, labelled as defaults.
TEST_F(ConfigFileTest, FirstReadableCandidateWinsAndIsNeverMerged) {
  std::string invalid = write("invalid.cfg", "a=\xFF\xFE\n");
  std::string good = write("good.cfg", "a=2\n");
  std::string empty = write("empty.cfg", "");
  std::string later = write("later.cfg", "b=3\n");
  std::string missing = (dir_ / "missing.cfg").string();

  EXPECT_EQ(config_get_or(load_config_map({missing, invalid, good}).value(), "a", ""), "2");
  EXPECT_TRUE(load_config_map({empty, later}).value().empty());
  EXPECT_TRUE(load_config_map({missing, invalid}).value().empty());

  auto file = load_config_file({missing, invalid, good}, {"a"}).value();
  EXPECT_EQ(file.path, good);
  // Only the invalid candidate is reported; the missing one leaves no warning.
  EXPECT_EQ(file.warnings, std::vector<std::string>{"configuration " + invalid + " passed over: it is not UTF-8 text"});
  auto none = load_config_file({missing}, {"a"}).value();
  EXPECT_EQ(none.path, "");
  EXPECT_EQ(config_file_label(none.path), "none: defaults");
}

// The file the operator named is not silently replaced by another one.
TEST_F(ConfigFileTest, NamedFileThatIsMissingIsTheFirstWarning) {
  std::string good = write("good.cfg", "a=2\n");
  std::string missing = (dir_ / "missing.cfg").string();
  struct Case {
    std::vector<std::string> candidates;
    std::optional<std::string> named;
    std::vector<std::string> warnings;
  } cases[] = {
      {{missing, good}, missing, {"PELLOR_X names " + missing + ", which does not exist; using " + good}},
      {{missing}, missing, {"PELLOR_X names " + missing + ", which does not exist; using the defaults"}},
      {{good}, good, {}},
      {{good}, std::nullopt, {}},
  };
  // When the named path is not the one loaded, the warning names the variable, the missing path,
  // and either the file used instead or the defaults. When it was loaded, or nothing was named, no
  // warning is added.
  for (const auto& c : cases) {
    auto file = load_config_file(c.candidates, {"a"}).value();
    warn_if_named_file_missing(file, "PELLOR_X", c.named);
    EXPECT_EQ(file.warnings, c.warnings);
  }
}

// A file that is there but cannot be read stops the search: the next
// candidate would point the program at other folders.
TEST_F(ConfigFileTest, CandidateThatCannotBeReadIsAnErrorNamingIt) {
  std::string later = write("later.cfg", "b=3\n");
  const std::string folder = dir_.string();
  // A folder exists but cannot be read as a file. Whether it comes before a readable candidate or
  // after a missing one, loading fails instead of going on.
  for (const auto& candidates : {std::vector<std::string>{folder, later},
                                 std::vector<std::string>{(dir_ / "missing.cfg").string(), folder}}) {
    auto map = load_config_map(candidates);
    ASSERT_FALSE(map);
    // The error text is the candidate's path, a colon, and the read error that fs::read_file gives
    // for that same path.
    EXPECT_EQ(map.error().text, folder + ": " + fs::read_file(folder).error().text);
  }
}

}  // namespace
}  // namespace pellor
