#include "config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"

namespace pellor {
namespace {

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
      {"\xEF\xBB\xBF" "a=1\n", "a", nullptr},
      {"\xEF\xBB\xBF#b=1\n", "\xEF\xBB\xBF#b", "1"},
      {"=v\n", "", "v"},
      {"\xE3\x80\x80k\xC2\xA0=\xC2\xA0v\xE2\x80\xA8\n", "k", "v"},
      {"x = \"quoted\\path\"\n", "x", "\"quoted\\path\""},
  };
  for (const auto& c : cases) {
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

TEST(ConfigTest, GetOrReturnsStoredEmptyValueNotDefault) {
  ConfigMap map = parse_config_text("empty=\n");
  EXPECT_EQ(config_get_or(map, "empty", "dflt"), "");
  EXPECT_EQ(config_get_or(map, "absent", "dflt"), "dflt");
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pellor-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, FirstReadableCandidateWinsAndIsNeverMerged) {
  std::string invalid = write("invalid.cfg", "a=\xFF\xFE\n");
  std::string good = write("good.cfg", "a=2\n");
  std::string empty = write("empty.cfg", "");
  std::string later = write("later.cfg", "b=3\n");
  std::string missing = (dir_ / "missing.cfg").string();

  EXPECT_EQ(config_get_or(load_config_map({missing, invalid, good}).value(), "a", ""), "2");
  EXPECT_TRUE(load_config_map({empty, later}).value().empty());
  EXPECT_TRUE(load_config_map({missing, invalid}).value().empty());
}

// A file that is there but cannot be read stops the search: the next
// candidate would point the program at other folders.
TEST_F(ConfigFileTest, CandidateThatCannotBeReadIsAnErrorNamingIt) {
  std::string later = write("later.cfg", "b=3\n");
  const std::string folder = dir_.string();
  for (const auto& candidates : {std::vector<std::string>{folder, later},
                                 std::vector<std::string>{(dir_ / "missing.cfg").string(), folder}}) {
    auto map = load_config_map(candidates);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().text, folder + ": " + fs::read_file(folder).error().text);
  }
}

}  // namespace
}  // namespace pellor
