#include "retention.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "platform/os.h"
#include "platform/target.h"

namespace pellor::keepd {
namespace {

// A folder where a file should be, in the system's words (Windows refuses the open).
std::string folder_error() { return os::kWindows ? os::os_error(5).text : "Is a directory (os error 21)"; }


class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pellor-retention-" + std::to_string(os::process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    config_.index_dir = (dir_ / "index").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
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
    console_ = Console::capture();
    return handler(config_, words, console_);
  }
  std::string index_file(const char* name) { return (std::filesystem::path(config_.index_dir) / name).string(); }

  std::filesystem::path dir_;
  Config config_;
  Console console_ = Console::capture();
};

TEST_F(RetentionTest, ClassOverridesLastValidLineWins) {
  using C = RetentionClass;
  struct Case {
    std::string text;
    std::optional<C> d1;
  } cases[] = {
      {"d1\tbuch\nd1\tbrief\n", C::Brief},
      {"d1\tbuch\nd1\tbrief\nd1\tsilver\n", C::Brief},
      {"d1\t BUCH \r\n", C::Buch},
      {"d1\tbuch\td1x\n", std::nullopt},  // the class text is "buch\td1x"
      {"d1\n\nd1 buch\n", std::nullopt},
      {"D1\tbuch\n", std::nullopt},
      {"d1\tbeleg\r", std::nullopt},  // a last line without LF keeps its CR, which trimming removes
      {"d1\tbeleg\n\xff\n", std::nullopt},  // not UTF-8: the whole file reads as empty
  };
  cases[6].d1 = C::Beleg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto overrides = load_class_overrides(write("class.tsv", c.text));
    auto it = overrides.find("d1");
    EXPECT_EQ(it == overrides.end() ? std::nullopt : std::optional<C>(it->second), c.d1);
  }
  EXPECT_TRUE(load_class_overrides((dir_ / "missing.tsv").string()).empty());
}

TEST(RetentionClassTest, ResolveOverrideThenHintThenBrief) {
  using C = RetentionClass;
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

TEST_F(RetentionTest, HoldReplay) {
  using Summaries = std::vector<std::tuple<std::string, std::uint64_t, bool>>;
  using Set = std::unordered_set<std::string>;
  struct Case {
    std::string text;
    Set held;
    Summaries list;
  } cases[] = {
      {"REL\tH\t100\nADD\tH\td1\t200\tquery: x\n", {}, {{"H", 1, true}}},
      {"ADD\tH\td1\t200\tquery: x\nREL\tH\t100\n", {}, {{"H", 1, true}}},
      {"ADD\tH1\td1\t1\tn\nADD\tH2\td1\t1\tn\nREL\tH1\t2\n", {"d1"}, {{"H1", 1, true}, {"H2", 1, false}}},
      {"add\tH\td1\nADD\tH\nREL\nADD\tH\td2\n", {"d2"}, {{"H", 1, false}}},
      {"ADD\tH\td1\t1\ta\r\nADD\tH\td1\t2\tb\nADD\tH\td2\r", {"d1", "d2\r"}, {{"H", 2, false}}},
      // Ids compare byte by byte: a prefix first, upper before lower case, an empty id first of all.
      {"ADD\tab\tx\nADD\ta\ty\nADD\tB\tz\nADD\t\tw\nREL\tnone\t1\n", {"x", "y", "z", "w"},
       {{"", 1, false}, {"B", 1, false}, {"a", 1, false}, {"ab", 1, false}}},
      {"ADD\tH\td1\n\xc3(\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = write("holds.tsv", c.text);
    EXPECT_EQ(load_active_hold_digests(path), c.held);
    Summaries got;
    for (const auto& h : list_holds(path)) got.emplace_back(h.id, h.records, h.released);
    EXPECT_EQ(got, c.list);
  }
}

TEST_F(RetentionTest, HoldWriters) {
  std::string path = (dir_ / "holds.tsv").string();
  EXPECT_EQ(add_hold(path, "H", {}, "query: x").value(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_EQ(add_hold(path, "H 1", {"d1", "d2"}, "query: a\tb\r\nc").value(), 2u);
  std::string text = read(path);
  auto tab = text.find('\t', 9);  // after "ADD\tH 1\td1"
  std::string time = text.substr(tab + 1, text.find('\t', tab + 1) - tab - 1);
  EXPECT_EQ(text, "ADD\tH 1\td1\t" + time + "\tquery: a b  c\nADD\tH 1\td2\t" + time + "\tquery: a b  c\n");

  ASSERT_TRUE(release_hold(path, "H 1"));
  EXPECT_NE(read(path).find("\nREL\tH 1\t"), std::string::npos);
  EXPECT_TRUE(load_active_hold_digests(path).empty());

  // Adding under a released id would protect nothing, so it is refused before writing.
  std::string before = read(path);
  auto again = add_hold(path, "H 1", {"d3"}, "query: y");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "hold H 1 was released; use a new hold id");
  EXPECT_EQ(read(path), before);

  for (const char* bad : {"a\tb", "a\nb", "a\rb"}) {
    auto a = add_hold(path, bad, {"d1"}, "");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(a.error().text, "hold id must not contain tab or line breaks");
    EXPECT_EQ(release_hold(path, bad).error().text, "hold id must not contain tab or line breaks");
    EXPECT_EQ(classify_record((dir_ / "class.tsv").string(), bad, RetentionClass::Buch).error().text,
              "digest must not contain tab or line breaks");
  }
  EXPECT_EQ(read(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "class.tsv"));
}

TEST_F(RetentionTest, ClassifyCommand) {
  EXPECT_EQ(run(handle_classify_command, {"abcde", "BUCH", "extra"}), 0);
  EXPECT_EQ(console_.captured_out(), "classified abcde as buch (10y)\n");
  EXPECT_EQ(run(handle_classify_command, {"0123456789abcdef", "brief"}), 0);
  EXPECT_EQ(console_.captured_out(), "classified 0123456789ab as brief (6y)\n");
  EXPECT_EQ(read(index_file("class.tsv")), "abcde\tbuch\n0123456789abcdef\tbrief\n");

  EXPECT_EQ(run(handle_classify_command, {"abcde", "Silver"}), 2);
  EXPECT_EQ(console_.captured_err(), "unknown class Silver; use one of: brief (6y) | beleg (8y) | buch (10y)\n");
  EXPECT_EQ(run(handle_classify_command, {"a\tb", "buch"}), 0);
  EXPECT_EQ(console_.captured_err(), "classify failed: digest must not contain tab or line breaks\n");

  // class.tsv as a folder: the append fails, reported with status 0.
  config_.index_dir = (dir_ / "other").string();
  std::filesystem::create_directories(dir_ / "other" / "class.tsv");
  EXPECT_EQ(run(handle_classify_command, {"abcde", "buch"}), 0);
  EXPECT_TRUE(console_.captured_err().starts_with("classify failed: " + folder_error())) << console_.captured_err();

  config_.index_dir = write("file", "x") + "/index";
  EXPECT_EQ(run(handle_classify_command, {"abcde", "buch"}), 1);
  EXPECT_TRUE(console_.captured_err().starts_with("open retention sidecar: ")) << console_.captured_err();
  EXPECT_TRUE(console_.captured_err().ends_with(")\n"));
}

TEST_F(RetentionTest, HoldCommandListReleaseAndUsage) {
  const std::string usage = "usage: keepd hold add <hold-id> <query> | hold list | hold release <hold-id>\n";
  for (const Words& words : {Words{}, Words{"foo"}, Words{"release"}, Words{"add", "H"}, Words{"List"}}) {
    std::filesystem::remove_all(config_.index_dir);
    EXPECT_EQ(run(handle_hold_command, words), 2);
    EXPECT_EQ(console_.captured_err(), usage);
    EXPECT_TRUE(std::filesystem::is_directory(config_.index_dir));
  }
  EXPECT_EQ(run(handle_hold_command, {"list"}), 0);
  EXPECT_EQ(console_.captured_out(), "no legal holds\n");

  write("index/holds.tsv", "ADD\tcase 7\td1\t1\tq\nADD\tcase 7\td2\t1\tq\nADD\tB\td1\t1\tq\n");
  EXPECT_EQ(run(handle_hold_command, {"release", "B", "extra"}), 0);
  EXPECT_EQ(console_.captured_out(), "legal hold B released\n");
  EXPECT_EQ(run(handle_hold_command, {"list", "extra"}), 0);
  EXPECT_EQ(console_.captured_out(), "  B  1 record(s)  [released]\n  case 7  2 record(s)\n");
  EXPECT_EQ(run(handle_hold_command, {"release", "a\nb"}), 0);
  EXPECT_EQ(console_.captured_err(), "hold release failed: hold id must not contain tab or line breaks\n");

  config_.index_dir = write("file", "x") + "/index";
  EXPECT_EQ(run(handle_hold_command, {"list"}), 1);
  EXPECT_TRUE(console_.captured_err().starts_with("open retention sidecar: ")) << console_.captured_err();
  EXPECT_TRUE(console_.captured_err().ends_with(")\n"));
}

}  // namespace
}  // namespace pellor::keepd
