/*
 * Checks that build_config, fed by parse_config_text, turns config text into a Config. It covers
 * the per-platform defaults of paths, bind addresses and intervals, the rules for accepted numbers
 * and flags, and the raw encrypt text kept beside the parsed flag. It also covers how the index,
 * key and token paths default to siblings of archive_dir. The helper from runs both steps on one
 * text, so each case starts from the defaults and changes only the keys it names. Expected paths
 * switch on os::kWindows, so each platform checks only its own values.
 */
#include "service_config.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "platform/target.h"

namespace pellor::keepd {
namespace {

Config from(const char* text) { return build_config(parse_config_text(text)); }

TEST(ServiceConfigTest, Defaults) {
  Config c = from("");
  // The data root and the mail server's folders of each platform.
  const std::string root = os::kWindows ? "C:\\ProgramData\\pellor-journal\\" : "/var/lib/pellor-journal/";
  const std::string sep = os::kWindows ? "\\" : "/";
  EXPECT_EQ(c.spool_dir, root + "spool");
  EXPECT_EQ(c.archive_dir, root + "archive");
  EXPECT_EQ(c.manifest_dir, root + "integrity");
  EXPECT_EQ(c.index_dir, root + "index");
  // The key and token files go into a keys folder beside the data folders, joined with the
  // platform's own separator.
  EXPECT_EQ(c.key_file, root + "keys" + sep + "archive.key");
  EXPECT_EQ(c.token_file, root + "keys" + sep + "api-tokens.tsv");
  EXPECT_EQ(c.mail_settings_dir, os::kWindows ? "C:\\MailServer\\Settings" : "/var/mailserver/Settings");
  EXPECT_EQ(c.filter_exe, os::kWindows ? "C:\\MailServer\\Helpers\\keepcap\\keepcap.exe"
                                       : "/var/mailserver/Helpers/keepcap/keepcap");
  EXPECT_EQ(c.api_bind, "127.0.0.1:9086");
  EXPECT_EQ(c.web_bind, "127.0.0.1:9087");
  EXPECT_EQ(c.filter_name, "pellor-journal");
  EXPECT_EQ(c.tsa_url, "");
  EXPECT_EQ(c.poll_interval_secs, 5u);
  EXPECT_EQ(c.verify_interval_secs, 3600u);
  EXPECT_FALSE(c.encrypt);
}

// A number must be plain unsigned decimal with an optional leading plus. A minus sign, a unit
// suffix, an empty value or 18446744073709551616 (one above UINT64_MAX) each leave the default,
// while 0 and exactly UINT64_MAX are taken. encrypt turns on only for lower-case yes, 1 or true.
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

// encrypt_setting keeps the value with the blanks around the equals sign trimmed, even when the
// flag ignores it (TRUE leaves encrypt off above). It is empty for an empty value and unset only
// when the key is absent.
TEST(ServiceConfigTest, EncryptSettingIsKeptAsWritten) {
  struct Case {
    const char* text;
    std::optional<std::string> setting;
  } cases[] = {
      {"", std::nullopt}, {"encrypt = TRUE\n", "TRUE"}, {"encrypt=\n", ""}, {"encrypt = yes\n", "yes"}};
  for (const auto& c : cases) EXPECT_EQ(from(c.text).encrypt_setting, c.setting) << c.text;
}

TEST(ServiceConfigTest, SiblingDefaultsFollowArchiveDir) {
  struct Case {
    const char* archive_dir;
    const char* index_dir;
    const char* key_file;
    const char* token_file;
  };
  const Case posix[] = {
      {"/srv/arc", "/srv/index", "/srv/keys/archive.key", "/srv/keys/api-tokens.tsv"},
      {"/", "/var/lib/pellor-journal/index", "/var/lib/pellor-journal/keys/archive.key",
       "/var/lib/pellor-journal/keys/api-tokens.tsv"},
      {"archive", "index", "keys/archive.key", "keys/api-tokens.tsv"},
      {"", "/var/lib/pellor-journal/index", "/var/lib/pellor-journal/keys/archive.key",
       "/var/lib/pellor-journal/keys/api-tokens.tsv"},
      {"/arc", "/index", "/keys/archive.key", "/keys/api-tokens.tsv"},
      {"/srv/arc/", "/srv/index", "/srv/keys/archive.key", "/srv/keys/api-tokens.tsv"},
  };
  const Case windows[] = {
      {"D:\\mail\\archive", "D:\\mail\\index", "D:\\mail\\keys\\archive.key", "D:\\mail\\keys\\api-tokens.tsv"},
      {"C:\\", "C:\\ProgramData\\pellor-journal\\index", "C:\\ProgramData\\pellor-journal\\keys\\archive.key",
       "C:\\ProgramData\\pellor-journal\\keys\\api-tokens.tsv"},
      {"\\\\nas\\share\\", "C:\\ProgramData\\pellor-journal\\index",
       "C:\\ProgramData\\pellor-journal\\keys\\archive.key", "C:\\ProgramData\\pellor-journal\\keys\\api-tokens.tsv"},
      {"archive", "index", "keys\\archive.key", "keys\\api-tokens.tsv"},
      {"", "C:\\ProgramData\\pellor-journal\\index", "C:\\ProgramData\\pellor-journal\\keys\\archive.key",
       "C:\\ProgramData\\pellor-journal\\keys\\api-tokens.tsv"},
      {"D:/mail/archive/", "D:/mail\\index", "D:/mail\\keys\\archive.key", "D:/mail\\keys\\api-tokens.tsv"},
      {"C:\\arc", "C:\\index", "C:\\keys\\archive.key", "C:\\keys\\api-tokens.tsv"},
  };
  // The span picks the table of the platform the test is built for; the other table is compiled
  // but never run.
  for (const Case& t : os::kWindows ? std::span<const Case>(windows) : std::span<const Case>(posix)) {
    Config c = from(("archive_dir=" + std::string(t.archive_dir) + "\n").c_str());
    EXPECT_EQ(c.archive_dir, t.archive_dir);
    EXPECT_EQ(c.index_dir, t.index_dir) << t.archive_dir;
    EXPECT_EQ(c.key_file, t.key_file) << t.archive_dir;
    EXPECT_EQ(c.token_file, t.token_file) << t.archive_dir;
  }

  // Keys given explicitly override the derived siblings, and an explicit empty key_file stays
  // empty instead of falling back.
  Config explicit_paths = from("archive_dir=/srv/arc\nindex_dir=/x/idx\nkey_file=\n");
  EXPECT_EQ(explicit_paths.index_dir, "/x/idx");
  EXPECT_EQ(explicit_paths.key_file, "");
}

// Only lower-case off, an empty text or blanks alone turn a bind off; OFF does not.
TEST(ServiceConfigTest, BindOff) {
  EXPECT_TRUE(bind_is_off("off"));
  EXPECT_TRUE(bind_is_off("  "));
  EXPECT_TRUE(bind_is_off(""));
  EXPECT_FALSE(bind_is_off("OFF"));
  EXPECT_FALSE(bind_is_off("127.0.0.1:1"));
}

}  // namespace
}  // namespace pellor::keepd
