/*
 * Tests the retention side files in the index folder: class overrides in class.tsv, legal holds in
 * holds.tsv, and the commands and control verbs built on them. Each test writes side-file text
 * into its own temporary folder and loads it through the loaders. It then compares the result and
 * the damage list, which gives each entry's text, digest prefix and unreadable flag. Command tests
 * also set archive_dir and write archive or catalog files first. DamageScope and
 * blocks_every_purge then decide whether a damaged line may name records or must stop any purge.
 */
#include "retention.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "control.h"
#include "platform/os.h"
#include "platform/target.h"

namespace pellor::keepd {
namespace {

// A folder where a file should be, in the system's words (Windows refuses the open).
std::string folder_error(const std::string& path) { return path + ": a folder, not a regular file"; }


// Fixture giving each test an empty folder, a Config whose index_dir points inside it, and a
// console that captures each handler run.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test processes, and the tests of one process,
    // out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("pellor-retention-" + std::to_string(os::process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run that had the same process id and test name, so no test
    // sees stale side files.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Only a path; the folder is not created here, and the hold command test checks that the
    // handler creates it.
    config_.index_dir = (dir_ / "index").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    // Binary mode writes CR and invalid UTF-8 bytes unchanged; the temporary stream closes at the
    // end of the statement, so the file is complete before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int run(CommandHandler handler, const Words& words) {
    // A fresh capture for each run, so captured_out and captured_err hold only this handler's
    // output.
    console_ = Console::capture();
    return handler(config_, words, console_);
  }
  std::string index_file(const char* name) { return (std::filesystem::path(config_.index_dir) / name).string(); }

  std::filesystem::path dir_;
  Config config_;
  // Initialised so tests that call handlers directly, without run, still have a capturing console.
  Console console_ = Console::capture();
};

// "@1", "@2", ... in test texts stand for record digests.
std::string dig(char n) { return std::string(63, 'e') + n; }
// Replaces each '@' and the character after it with a digest, so "@1\tbuch" becomes 63 'e', then
// "1\tbuch"; text without '@' is returned unchanged.
std::string sub(std::string text) {
  for (size_t pos; (pos = text.find('@')) != std::string::npos;) text.replace(pos, 2, dig(text[pos + 1]));
  return text;
}

TEST_F(RetentionTest, ClassOverridesLastValidLineWins) {
  using C = RetentionClass;
  struct Case {
    std::string text;
    std::optional<C> d1;
    std::vector<std::string> damage;  // "<line>: <what>"
  } cases[] = {
      {"@1\tbuch\n@1\tbrief\n", C::Brief, {}},
      {"@1\tbuch\n@1\tbrief\n@1\tsilver\n", C::Brief, {"3: unknown class"}},
      {"@1\t BUCH \r\n", C::Buch, {}},
      {"@1\tbuch\t@1x\n", std::nullopt, {"1: unknown class"}},  // the class text is "buch\t<digest>x"
      {"@1\n\n \t\n@1 buch\n", std::nullopt,  // blank lines are no damage
       {"1: no tab between digest and class", "4: no tab between digest and class"}},
      {"EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE1\tbuch\n", std::nullopt,
       {"1: not a record digest"}},
      {"eeeeeeeeeeee\tbuch\n", std::nullopt, {"1: not a record digest"}},  // the 12-character form
      {"@1\tbeleg\r", C::Beleg, {}},  // a last line without LF keeps its CR, which trimming removes
      // One bad byte costs its own line only, and is reported.
      {"@1\tbeleg\n\xff\n@2\tbuch\n", C::Beleg, {"2: not valid UTF-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = write("class.tsv", sub(c.text));
    SideFileDamage damage;
    auto overrides = load_class_overrides(path, &damage);
    auto it = overrides.find(dig('1'));
    // A missing digest maps to nullopt, so cases whose every line is damaged expect no override at
    // all.
    EXPECT_EQ(it == overrides.end() ? std::nullopt : std::optional<C>(it->second), c.d1);
    std::vector<std::string> expected;
    // Damage text is the file path, " line ", then the 1-based line number and the reason.
    for (const auto& d : c.damage) expected.push_back(path + " line " + d);
    EXPECT_EQ(damage_texts(damage), expected);
  }
  SideFileDamage damage;
  // A missing file is neither an override nor damage.
  EXPECT_TRUE(load_class_overrides((dir_ / "missing.tsv").string(), &damage).empty());
  EXPECT_TRUE(damage.empty());
  std::filesystem::create_directories(dir_ / "folder.tsv");
  // A folder in the file's place is one unreadable damage entry with an empty prefix, so it may
  // concern any record.
  EXPECT_TRUE(load_class_overrides((dir_ / "folder.tsv").string(), &damage).empty());
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_EQ(damage[0].text, "cannot read " + (dir_ / "folder.tsv").string() + ": a folder, not a regular file");
  EXPECT_TRUE(damage[0].unreadable);
  EXPECT_EQ(damage[0].digest_prefix, "");
}

// The override is looked up by exact digest, so the "D2" key does not match "d2". The hint is
// trimmed and case-insensitive, and an empty or unknown hint falls back to Brief.
TEST(RetentionClassTest, ResolveOverrideThenHintThenBrief) {
  using C = RetentionClass;
  // "d1" with hint "beleg" still resolves to Buch, because the override is consulted before the
  // hint.
  std::unordered_map<std::string, C> overrides{{"d1", C::Buch}, {"D2", C::Buch}};
  struct Case {
    const char* digest;
    const char* hint;
    C expected;
  } cases[] = {
      {"d1", "beleg", C::Buch}, {"d2", "beleg", C::Beleg}, {"d2", " Beleg ", C::Beleg},
      {"d2", "", C::Brief},     {"d2", "silver", C::Brief},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_record_class(RetentionRecord{c.digest, c.hint, 0}, overrides), c.expected) << c.digest << c.hint;
}

// Lines are replayed as a whole, so a REL releases its hold whether it comes before or after the
// ADDs. The active set is the union of unreleased holds' digests, so @1 stays held through H2
// after H1 is released.
TEST_F(RetentionTest, HoldReplay) {
  using Summaries = std::vector<std::tuple<std::string, std::uint64_t, bool>>;
  using Set = std::unordered_set<std::string>;
  struct Case {
    std::string text;
    Set held;
    Summaries list;
    std::vector<std::string> damage;
  } cases[] = {
      {"REL\tH\t100\nADD\tH\t@1\t200\tquery: x\n", {}, {{"H", 1, true}}, {}},
      {"ADD\tH\t@1\t200\tquery: x\nREL\tH\t100\n", {}, {{"H", 1, true}}, {}},
      {"ADD\tH1\t@1\t1\tn\nADD\tH2\t@1\t1\tn\nREL\tH1\t2\n", {"@1"}, {{"H1", 1, true}, {"H2", 1, false}}, {}},
      {"add\tH\t@1\nADD\tH\nREL\nADD\tH\t@2\n", {"@2"}, {{"H", 1, false}},
       {"1: not an ADD or REL line", "2: not an ADD or REL line", "3: not an ADD or REL line"}},
      {"ADD\tH\t@1\t1\ta\r\nADD\tH\t@1\t2\tb\nADD\tH\t@2\r", {"@1"}, {{"H", 1, false}},
       {"3: not a record digest"}},
      // Ids compare byte by byte: a prefix first, upper before lower case, an empty id first of all.
      {"ADD\tab\t@1\nADD\ta\t@2\nADD\tB\t@3\nADD\t\t@4\nREL\tnone\t1\n", {"@1", "@2", "@3", "@4"},
       {{"", 1, false}, {"B", 1, false}, {"a", 1, false}, {"ab", 1, false}}, {}},
      // A Latin-1 line loses only itself; the holds around it still count.
      {"ADD\tH\t@1\t1\tq\n\xc3(\nADD\tG\t@2\t1\tqu\xe9ry\n\nADD\tK\t@3\t1\tq", {"@1", "@3"},
       {{"H", 1, false}, {"K", 1, false}},
       {"2: not valid UTF-8", "3: not valid UTF-8"}},
      {"ADD\tH\t0799294\t1\tq\n", {}, {}, {"1: not a record digest"}},
      // Only the release line keepd writes releases; a line of another form is damage and the hold stays.
      {"ADD\tH\t@1\t1\tq\nREL\tH\t\t5\t\n", {"@1"}, {{"H", 1, false}},
       {"2: not a release line as keepd writes it"}},
      {"ADD\tH\t@1\t1\tq\nREL\tH\n", {"@1"}, {{"H", 1, false}}, {"2: not a release line as keepd writes it"}},
      {"ADD\tH\t@1\t1\tq\nREL\tH\t5x\n", {"@1"}, {{"H", 1, false}},
       {"2: not a release line as keepd writes it"}},
      {"ADD\tH\t@1\t1\tq\nREL\t\t5\n", {"@1"}, {{"H", 1, false}}, {"2: not a release line as keepd writes it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = write("holds.tsv", sub(c.text));
    Set held;
    for (const auto& d : c.held) held.insert(sub(d));
    SideFileDamage damage, list_damage;
    // Both loaders must report the same damage for the same file, so a listing and a purge agree
    // on what is damaged.
    EXPECT_EQ(load_active_hold_digests(path, &damage), held);
    Summaries got;
    for (const auto& h : list_holds(path, &list_damage)) got.emplace_back(h.id, h.records, h.released);
    EXPECT_EQ(got, c.list);
    std::vector<std::string> expected;
    for (const auto& d : c.damage) expected.push_back(path + " line " + d);
    EXPECT_EQ(damage_texts(damage), expected);
    EXPECT_EQ(damage_texts(list_damage), expected);
  }
}

// A damaged line concerns only the records its digest field can begin: the
// first field of a class line, the third of a hold line, when it is hexadecimal.
TEST_F(RetentionTest, DamagedLinesKeepTheirDigestField) {
  struct Case {
    const char* file;
    std::string text;
    std::string prefix;  // "" when the line may concern any record
  } cases[] = {
      {"class.tsv", "eeeeeeeeeeee\tbuch\n", "eeeeeeeeeeee"},  // the 12-character form of older versions
      {"class.tsv", "EEEE0a\tbuch\n", "eeee0a"},
      {"class.tsv", "@1\tbuch \xe9\n", dig('1')},
      {"class.tsv", "@1\tsilver\n", dig('1')},
      {"class.tsv", "eeee\n", "eeee"},
      {"class.tsv", "@1 buch\n", ""},
      {"class.tsv", "\xff\n", ""},
      {"class.tsv", "ge\tbuch\n", ""},
      {"holds.tsv", "ADD\tH\teeeeeeeeeeeeeeeeeeee\n", "eeeeeeeeeeeeeeeeeeee"},  // a torn line
      {"holds.tsv", "ADD\tH\t@1\t1\tqu\xe9ry\n", dig('1')},
      {"holds.tsv", "add\tH\t@1\t1\tq\n", dig('1')},
      {"holds.tsv", "ADD\tH\n", ""},
      {"holds.tsv", "REL\n", ""},
      {"holds.tsv", "eeee\n", ""},  // "ADD" is the first field of a hold line, never a digest
      {"holds.tsv", "ADD\tH\t@1x\t1\tq\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = write(c.file, sub(c.text));
    SideFileDamage damage;
    if (std::string_view(c.file) == "class.tsv")
      (void)load_class_overrides(path, &damage);
    else
      (void)load_active_hold_digests(path, &damage);
    // Each case has exactly one damaged line, so one entry is expected.
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].digest_prefix, c.prefix);
  }

  // The scope counts, per line, the records it may name; a line naming none blocks every purge.
  SideFileDamage damage = {{"a", "ee", 0}, {"b", sub("@1"), 0}, {"c", "", 0}, {"d", "ee", 0}, {"e", "f", 0}};
  // find returns the first entry whose prefix begins the digest, but counts every matching entry.
  // find(dig('1')) returns damage[0] although damage[1] matches exactly, and it also counts
  // damage[1] and damage[3].
  DamageScope scope(damage);
  EXPECT_EQ(scope.find(dig('1')), &damage[0]);
  EXPECT_EQ(scope.find(dig('2')), &damage[0]);
  EXPECT_EQ(scope.find("abc"), nullptr);
  EXPECT_EQ(scope.find("e"), nullptr);  // shorter than every prefix
  std::vector<std::uint64_t> named;
  for (const auto& d : damage) named.push_back(d.records_named);
  // "ee" matched both looked-up digests, so it counts 2. The exact @1 entry counts 1, and the
  // empty prefix and "f" count 0.
  EXPECT_EQ(named, (std::vector<std::uint64_t>{2, 1, 0, 2, 0}));
  EXPECT_TRUE(blocks_every_purge(damage));
  // The later index is erased first so index 2 still points at the "c" entry. That leaves only
  // lines that named records, which no longer block every purge.
  damage.erase(damage.begin() + 4);
  damage.erase(damage.begin() + 2);
  EXPECT_FALSE(blocks_every_purge(damage));
  EXPECT_FALSE(blocks_every_purge({}));
}

TEST_F(RetentionTest, HoldWriters) {
  std::string path = (dir_ / "holds.tsv").string();
  const std::string d1 = dig('1'), d2 = dig('2');
  // With no digests, nothing is written and the file is not even created; the count returned is 0.
  EXPECT_EQ(add_hold(path, "H", {}, "query: x").value(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Tab, CR and LF in the query each become a space, so "a\tb\r\nc" is stored as "a b  c". Each
  // digest gets its own line with the same time.
  EXPECT_EQ(add_hold(path, "H 1", {d1, d2}, "query: a\tb\r\nc").value(), 2u);
  std::string text = read(path);
  // "ADD\tH 1\t" is 8 characters and the digest 64, so the search starting at 72 finds the tab
  // that opens the time field.
  auto tab = text.find('\t', 8 + 64);  // after "ADD\tH 1\t<digest>"
  // The time is a clock value, so it is read back from the file and reused in the expected text.
  std::string time = text.substr(tab + 1, text.find('\t', tab + 1) - tab - 1);
  EXPECT_EQ(text, "ADD\tH 1\t" + d1 + "\t" + time + "\tquery: a b  c\nADD\tH 1\t" + d2 + "\t" + time +
                      "\tquery: a b  c\n");

  ASSERT_TRUE(release_hold(path, "H 1"));
  // Release appends a REL line after the ADD lines rather than rewriting them.
  EXPECT_NE(read(path).find("\nREL\tH 1\t"), std::string::npos);
  EXPECT_TRUE(load_active_hold_digests(path).empty());

  // Adding under a released id would protect nothing, so it is refused before writing.
  std::string before = read(path);
  auto again = add_hold(path, "H 1", {dig('3')}, "query: y");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "hold H 1 was released; use a new hold id");
  EXPECT_EQ(read(path), before);

  // The same id check guards both add and release, with the InvalidInput kind.
  for (const char* bad : {"a\tb", "a\nb", "a\rb"}) {
    auto a = add_hold(path, bad, {d1}, "");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(a.error().text, "hold id must not contain tab or line breaks");
    EXPECT_EQ(release_hold(path, bad).error().text, "hold id must not contain tab or line breaks");
  }
  // Only a record digest can be classified: a short form or a tab would name no record.
  for (std::string bad : {std::string("a\tb"), d1.substr(0, 12), d1 + "0", std::string(64, 'E'), std::string()}) {
    auto s = classify_record((dir_ / "class.tsv").string(), bad, RetentionClass::Buch);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().text, "not a record digest (64 lowercase hexadecimal characters): " + bad);
  }
  // Neither refusal path touched holds.tsv or created class.tsv.
  EXPECT_EQ(read(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "class.tsv"));
}

TEST_F(RetentionTest, ClassifyCommand) {
  config_.archive_dir = (dir_ / "archive").string();
  const std::string d1 = dig('1'), d2 = dig('2');
  for (const auto& d : {d1, d2}) {
    // A record counts as archived when archive/<first two>/<next two>/<digest>.m exists; the test
    // creates that file for d1 and d2.
    std::filesystem::create_directories(dir_ / "archive" / d.substr(0, 2) / d.substr(2, 2));
    write("archive/" + d.substr(0, 2) + "/" + d.substr(2, 2) + "/" + d + ".m", "x");
  }
  // Extra words are ignored and the class name is case-insensitive. Output shows the 12-character
  // short digest, while the file stores the full digest and the lowercase class.
  EXPECT_EQ(run(handle_classify_command, {d1, "BUCH", "extra"}), 0);
  EXPECT_EQ(console_.captured_out(), "classified " + d1.substr(0, 12) + " as buch (10y)\n");
  EXPECT_EQ(run(handle_classify_command, {d2, "brief"}), 0);
  // Each classify appends one line in call order.
  EXPECT_EQ(read(index_file("class.tsv")), d1 + "\tbuch\n" + d2 + "\tbrief\n");

  // An unknown class exits with status 2 and lists the classes with their years. Refusals below
  // exit with status 1.
  EXPECT_EQ(run(handle_classify_command, {d1, "Silver"}), 2);
  EXPECT_EQ(console_.captured_err(), "unknown class Silver; use one of: brief (6y) | beleg (8y) | buch (10y)\n");
  // The 12-character form, a mistyped digest and one of no record: refused, nothing written.
  struct Refusal {
    std::string digest;
    std::string err;
  } refusals[] = {
      {d1.substr(0, 12), "classify failed: not a record digest (64 lowercase hexadecimal characters): " +
                             d1.substr(0, 12) + "\n"},
      {"a\tb", "classify failed: not a record digest (64 lowercase hexadecimal characters): a\tb\n"},
      {dig('3'), "classify failed: no archived record " + dig('3') + "\n"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(run(handle_classify_command, {r.digest, "buch"}), 1);
    EXPECT_EQ(console_.captured_err(), r.err);
    EXPECT_EQ(console_.captured_out(), "");
  }
  // None of the refused classifications changed the file.
  EXPECT_EQ(read(index_file("class.tsv")), d1 + "\tbuch\n" + d2 + "\tbrief\n");

  // class.tsv as a folder: the append fails, reported with status 1.
  config_.index_dir = (dir_ / "other").string();
  // A folder named class.tsv makes the append fail with the system's folder message after
  // "classify failed: ".
  std::filesystem::create_directories(dir_ / "other" / "class.tsv");
  EXPECT_EQ(run(handle_classify_command, {d1, "buch"}), 1);
  EXPECT_TRUE(console_.captured_err().starts_with("classify failed: " + folder_error((dir_ / "other" / "class.tsv").string()))) << console_.captured_err();

  // index_dir lies under a regular file, so the index folder cannot be made; only the start and
  // end of the message are checked.
  config_.index_dir = write("file", "x") + "/index";
  EXPECT_EQ(run(handle_classify_command, {d1, "buch"}), 1);
  EXPECT_TRUE(console_.captured_err().starts_with("open retention sidecar: ")) << console_.captured_err();
  EXPECT_TRUE(console_.captured_err().ends_with(")\n"));
}

TEST_F(RetentionTest, HoldCommandListReleaseAndUsage) {
  const std::string usage = "usage: keepd hold add <hold-id> <query> | hold list | hold release <hold-id>\n";
  // Each malformed call, including the case-different "List", exits with 2. It still creates the
  // index folder, which is removed first each time.
  for (const Words& words : {Words{}, Words{"foo"}, Words{"release"}, Words{"add", "H"}, Words{"List"}}) {
    std::filesystem::remove_all(config_.index_dir);
    EXPECT_EQ(run(handle_hold_command, words), 2);
    EXPECT_EQ(console_.captured_err(), usage);
    EXPECT_TRUE(std::filesystem::is_directory(config_.index_dir));
  }
  EXPECT_EQ(run(handle_hold_command, {"list"}), 0);
  EXPECT_EQ(console_.captured_out(), "no legal holds\n");

  write("index/holds.tsv", sub("ADD\tcase 7\t@1\t1\tq\nADD\tcase 7\t@2\t1\tq\nADD\tB\t@1\t1\tq\n"));
  // Extra words after the id are ignored, both here and for list below.
  EXPECT_EQ(run(handle_hold_command, {"release", "B", "extra"}), 0);
  EXPECT_EQ(console_.captured_out(), "legal hold B released\n");
  EXPECT_EQ(run(handle_hold_command, {"list", "extra"}), 0);
  // Ids are listed in byte order, each with its distinct record count, and released holds are
  // marked.
  EXPECT_EQ(console_.captured_out(), "  B  1 record(s)  [released]\n  case 7  2 record(s)\n");
  EXPECT_EQ(run(handle_hold_command, {"release", "a\nb"}), 1);
  EXPECT_EQ(console_.captured_err(), "hold release failed: hold id must not contain tab or line breaks\n");

  // A damaged line: the list shows what it could read and names the line. It fails
  // while the line names no archived record, as then it may concern any.
  write("index/holds.tsv", sub("ADD\tcase 7\t@1\t1\tq\nADD\tLIT\t@2\t1\tqu\xe9ry\n"));
  // An empty catalog, or one listing only @3, leaves the damaged @2 line naming no record, so
  // status 1. A catalog listing @2 gives status 0, and the readable part is shown in every case.
  for (const auto& [catalog, status] : {std::pair{std::string(), 1}, {sub("@3\t1\t1\tf\tt\ts\t\t\t\t\n"), 1},
                                        {sub("@2\t1\t1\tf\tt\ts\t\t\t\t\n"), 0}}) {
    SCOPED_TRACE(catalog);
    write("index/catalog.tsv", catalog);
    EXPECT_EQ(run(handle_hold_command, {"list"}), status);
    EXPECT_EQ(console_.captured_out(), "  case 7  1 record(s)\n");
    EXPECT_EQ(console_.captured_err(), "damaged side file: " + index_file("holds.tsv") + " line 2: not valid UTF-8\n");
  }
  // Removes the catalog so it does not affect the check on an index folder that cannot be opened.
  std::filesystem::remove(index_file("catalog.tsv"));

  config_.index_dir = write("file", "x") + "/index";
  EXPECT_EQ(run(handle_hold_command, {"list"}), 1);
  EXPECT_TRUE(console_.captured_err().starts_with("open retention sidecar: ")) << console_.captured_err();
  EXPECT_TRUE(console_.captured_err().ends_with(")\n"));
}

TEST_F(RetentionTest, ControlVerbsRefuseWhatTheyCannotDo) {
  config_.archive_dir = (dir_ / "archive").string();
  const std::string d1 = dig('1');
  // Control verbs return a ControlResult: rows on success, or an error text without the command's
  // "classify failed: " prefix.
  auto admin = [&](const std::string& line) { return execute_control_command(config_, Role::Admin, line, console_); };
  using R = ControlResult;
  EXPECT_EQ(admin("CLASSIFY " + d1.substr(0, 12) + " buch"),
            R(std::unexpected("not a record digest (64 lowercase hexadecimal characters): " + d1.substr(0, 12))));
  EXPECT_EQ(admin("CLASSIFY " + d1 + " buch"), R(std::unexpected("no archived record " + d1)));
  EXPECT_FALSE(std::filesystem::exists(index_file("class.tsv")));

  // A catalog that cannot be read: the hold fails and writes nothing.
  write("index/catalog.tsv", "\xff\n");
  EXPECT_EQ(admin("HOLD-ADD LIT subject:uralt"),
            R(std::unexpected("hold add failed: " + index_file("catalog.tsv") + ": stream did not contain valid UTF-8")));
  EXPECT_FALSE(std::filesystem::exists(index_file("holds.tsv")));
  // A hit with a damaged digest: holding it would protect nothing and damage holds.tsv.
  write("index/catalog.tsv", d1 + "\t1\t1\tf\tt\turalt\t\t\t\t\nxyz\t1\t1\tf\tt\turalt\t\t\t\t\n");
  EXPECT_EQ(admin("HOLD-ADD LIT subject:uralt"),
            R(std::unexpected(std::string("hold add failed: the catalog lists a damaged digest (run reindex): xyz"))));
  EXPECT_FALSE(std::filesystem::exists(index_file("holds.tsv")));

  write("index/holds.tsv", sub("ADD\tH\t@1\t1\tq\nADD\tH\t@2\t1\tq\xe9\n"));
  // Each hold row is id, record count and state, followed by one "damaged=" row per damaged line.
  EXPECT_EQ(admin("HOLD-LIST"), R(std::vector<std::string>{
                                    "H\t1\tactive", "damaged=" + index_file("holds.tsv") + " line 2: not valid UTF-8"}));
  // An empty catalog leaves the damaged line naming no record, so the purge is refused before
  // anything is deleted or the audit log written.
  write("index/catalog.tsv", "");
  auto purge = admin("PURGE --confirm");
  ASSERT_FALSE(purge);
  EXPECT_EQ(purge.error(), "nothing deleted, a side file is damaged: " + index_file("holds.tsv") +
                               " line 2: not valid UTF-8; to repair, make each named file readable and correct "
                               "or blank each named line in it by hand (a later valid line does not cancel a "
                               "damaged one)");
  EXPECT_FALSE(std::filesystem::exists(index_file("purge-audit.log")));
}

// A side file that cannot be read at all hides every hold or class in it: it is
// named as such, never as damaged, and no listing is shown without it.
TEST_F(RetentionTest, AnUnreadableSideFileIsNamedAndNothingIsListed) {
  auto admin = [&](const std::string& line) { return execute_control_command(config_, Role::Admin, line, console_); };
  // A folder in place of holds.tsv makes the file unreadable rather than damaged.
  std::filesystem::create_directories(index_file("holds.tsv"));
  const std::string cannot = "cannot read " + index_file("holds.tsv") + ": a folder, not a regular file";
  config_.archive_dir = (dir_ / "archive").string();
  struct Case {
    CommandHandler handler;
    Words words;
  } cases[] = {{handle_hold_command, {"list"}}, {handle_retention_command, {}}, {handle_purge_command, {}}};
  // The list, retention and purge commands each exit with 1, print nothing on stdout and only the
  // cannot-read line on stderr.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.handler, c.words), 1);
    EXPECT_EQ(console_.captured_out(), "");
    EXPECT_EQ(console_.captured_err(), cannot + "\n");
  }
  for (const char* verb : {"HOLD-LIST", "RETENTION"})
    EXPECT_EQ(admin(verb), ControlResult(std::unexpected(cannot))) << verb;
}

}  // namespace
}  // namespace pellor::keepd
