#include "service_config.h"

#include <gtest/gtest.h>

namespace pellor::keepd {
namespace {

Config from(const char* text) { return build_config(parse_config_text(text)); }

TEST(ServiceConfigTest, Defaults) {
  Config c = from("");
  EXPECT_EQ(c.spool_dir, "/var/lib/pellor-journal/spool");
  EXPECT_EQ(c.archive_dir, "/var/lib/pellor-journal/archive");
  EXPECT_EQ(c.manifest_dir, "/var/lib/pellor-journal/integrity");
  EXPECT_EQ(c.index_dir, "/var/lib/pellor-journal/index");
  EXPECT_EQ(c.key_file, "/var/lib/pellor-journal/keys/archive.key");
  EXPECT_EQ(c.token_file, "/var/lib/pellor-journal/keys/api-tokens.tsv");
  EXPECT_EQ(c.api_bind, "127.0.0.1:9086");
  EXPECT_EQ(c.web_bind, "127.0.0.1:9087");
  EXPECT_EQ(c.filter_name, "pellor-journal");
  EXPECT_EQ(c.tsa_url, "");
  EXPECT_EQ(c.poll_interval_secs, 5u);
  EXPECT_EQ(c.verify_interval_secs, 3600u);
  EXPECT_FALSE(c.encrypt);
}

TEST(ServiceConfigTest, NumberAndFlagRules) {
  struct Case {
    const char* text;
    std::uint64_t poll, verify;
    bool encrypt;
  } cases[] = {
      {"poll_interval_secs=+7", 7, 3600, false},
      {"poll_interval_secs=-1", 5, 3600, false},
      {"poll_interval_secs=7s", 5, 3600, false},
      {"poll_interval_secs=", 5, 3600, false},
      {"poll_interval_secs=0", 0, 3600, false},
      {"verify_interval_secs=18446744073709551616", 5, 3600, false},
      {"verify_interval_secs=18446744073709551615", 5, UINT64_MAX, false},
      {"encrypt=TRUE", 5, 3600, false},
      {"encrypt=Yes", 5, 3600, false},
      {"encrypt=yes", 5, 3600, true},
      {"encrypt=1", 5, 3600, true},
      {"encrypt=true", 5, 3600, true},
  };
  for (const auto& c : cases) {
    Config cfg = from(c.text);
    EXPECT_EQ(cfg.poll_interval_secs, c.poll) << c.text;
    EXPECT_EQ(cfg.verify_interval_secs, c.verify) << c.text;
    EXPECT_EQ(cfg.encrypt, c.encrypt) << c.text;
  }
}

TEST(ServiceConfigTest, EncryptSettingIsKeptAsWritten) {
  struct Case {
    const char* text;
    std::optional<std::string> setting;
  } cases[] = {
      {"", std::nullopt}, {"encrypt = TRUE\n", "TRUE"}, {"encrypt=\n", ""}, {"encrypt = yes\n", "yes"}};
  for (const auto& c : cases) EXPECT_EQ(from(c.text).encrypt_setting, c.setting) << c.text;
}

TEST(ServiceConfigTest, SiblingDefaultsFollowArchiveDir) {
  Config c = from("archive_dir=/srv/arc\n");
  EXPECT_EQ(c.index_dir, "/srv/index");
  EXPECT_EQ(c.key_file, "/srv/keys/archive.key");
  EXPECT_EQ(c.token_file, "/srv/keys/api-tokens.tsv");

  Config root = from("archive_dir=/\n");
  EXPECT_EQ(root.index_dir, "/var/lib/pellor-journal/index");
  EXPECT_EQ(root.key_file, "/var/lib/pellor-journal/keys/archive.key");

  Config rel = from("archive_dir=archive\n");
  EXPECT_EQ(rel.index_dir, "index");
  EXPECT_EQ(rel.key_file, "keys/archive.key");

  Config empty = from("archive_dir=\n");
  EXPECT_EQ(empty.archive_dir, "");
  EXPECT_EQ(empty.index_dir, "/var/lib/pellor-journal/index");

  Config explicit_paths = from("archive_dir=/srv/arc\nindex_dir=/x/idx\nkey_file=\n");
  EXPECT_EQ(explicit_paths.index_dir, "/x/idx");
  EXPECT_EQ(explicit_paths.key_file, "");
  EXPECT_EQ(default_sibling_path("/arc", "index"), "/index");
  EXPECT_EQ(default_sibling_path("/srv/arc/", "index"), "/srv/index");
}

TEST(ServiceConfigTest, BindOff) {
  EXPECT_TRUE(bind_is_off("off"));
  EXPECT_TRUE(bind_is_off("  "));
  EXPECT_TRUE(bind_is_off(""));
  EXPECT_FALSE(bind_is_off("OFF"));
  EXPECT_FALSE(bind_is_off("127.0.0.1:1"));
}

}  // namespace
}  // namespace pellor::keepd
