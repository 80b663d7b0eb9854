/*
 * Checks the rules that decide whether a folder or a secret file may be used as the service's own,
 * and the refusal line that reports a failed check. The facts are built by hand, not read from
 * disk. The service account is the number kService, and any other id counts as another account.
 * Each refusal line names the path, the owner and mode (and the link count for files), the reason,
 * and a shell command that would mend it.
 */
#include "own_files.h"

#include <gtest/gtest.h>

#include <string>

namespace pellor {
namespace {

// Account ids compared against the facts' owner field; the refusal test names the second one
// nobody.
constexpr std::uint32_t kService = 1000;
constexpr std::uint32_t kOther = 65534;

// A folder's facts: only is_dir, owner and mode are set, and the other facts keep their defaults.
fs::PathFacts folder(std::uint32_t owner, unsigned mode) {
  fs::PathFacts f;
  f.is_dir = true;
  f.owner = owner;
  f.mode = mode;
  return f;
}

// A file's facts; links defaults to 1, a single name for the file.
fs::PathFacts file(std::uint32_t owner, unsigned mode, std::uint64_t links = 1) {
  fs::PathFacts f;
  f.is_file = true;
  f.owner = owner;
  f.mode = mode;
  f.links = links;
  return f;
}

// Any group or others write bit refuses a folder (0770, 0777, 01777), while 0755 passes. In this
// table Tighten comes only for the service's own folder that it made itself. Another owner, a link
// or a plain file is refused whatever made_by_service says. Facts without owner ids pass even at
// 0777.
TEST(OwnFilesTest, FolderRule) {
  fs::PathFacts link = folder(kService, 0777);
  link.is_dir = false;
  link.is_link = true;
  fs::PathFacts unowned = folder(kOther, 0777);
  unowned.has_owner = false;  // Windows: the access list is the installation's
  struct Case {
    const char* name;
    fs::PathFacts facts;
    bool made_by_service;
    OwnVerdict verdict;
  } cases[] = {
      {"own 0700", folder(kService, 0700), false, OwnVerdict::Sound},
      {"own 0755", folder(kService, 0755), false, OwnVerdict::Sound},
      {"own 0770", folder(kService, 0770), false, OwnVerdict::Refuse},
      {"own 0777", folder(kService, 0777), false, OwnVerdict::Refuse},
      {"own 1777", folder(kService, 01777), false, OwnVerdict::Refuse},
      {"own 0777, made by the service", folder(kService, 0777), true, OwnVerdict::Tighten},
      {"another's 0700", folder(kOther, 0700), false, OwnVerdict::Refuse},
      {"another's 0700, a fan-out name", folder(kOther, 0700), true, OwnVerdict::Refuse},
      {"a link", link, true, OwnVerdict::Refuse},
      {"a file", file(kService, 0700), false, OwnVerdict::Refuse},
      {"no owner ids", unowned, false, OwnVerdict::Sound},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_own_folder(c.facts, kService, c.made_by_service), c.verdict) << c.name;
}

// A secret may be readable by others (0644 passes) but not group-writable (0620). It must belong
// to the service and have exactly one link; a folder is refused.
TEST(OwnFilesTest, SecretRule) {
  fs::PathFacts folder_there = folder(kService, 0700);
  struct Case {
    const char* name;
    fs::PathFacts facts;
    OwnVerdict verdict;
  } cases[] = {
      {"own 0600", file(kService, 0600), OwnVerdict::Sound},
      {"own 0644", file(kService, 0644), OwnVerdict::Sound},
      {"own 0620", file(kService, 0620), OwnVerdict::Refuse},
      {"another's 0600", file(kOther, 0600), OwnVerdict::Refuse},
      {"two links", file(kService, 0600, 2), OwnVerdict::Refuse},
      {"a folder", folder_there, OwnVerdict::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_own_secret(c.facts, kService), c.verdict) << c.name;
}

// The mend depends on the reason. Another owner gets chown plus chmod go-w, group or others write
// gets chmod alone, and extra links get a copy over a new name followed by a move back.
TEST(OwnFilesTest, RefusalNamesPathOwnerModeAndMend) {
  struct Case {
    std::string what;
    fs::PathFacts facts;
    std::string path;
    std::string line;
  } cases[] = {
      {"folder", folder(kOther, 0755), "/srv/archive",
       "folder refused: /srv/archive (owner nobody, mode 0755): owned by another account; "
       "mend: chown keepd '/srv/archive' && chmod go-w '/srv/archive'"},
      {"folder", folder(kService, 0777), "/srv/it's",
       "folder refused: /srv/it's (owner keepd, mode 0777): writable by group or others; "
       "mend: chmod go-w '/srv/it'\\''s'"},
      {"key file", file(kService, 0600, 2), "/k/archive.key",
       "key file refused: /k/archive.key (owner keepd, mode 0600, 2 links): 2 links to it; "
       "mend: cp -p '/k/archive.key' '/k/archive.key.new' && mv '/k/archive.key.new' '/k/archive.key'"},
      {"token file", file(kOther, 0600), "/k/t.tsv",
       "token file refused: /k/t.tsv (owner nobody, mode 0600, 1 link): owned by another account; "
       "mend: chown keepd '/k/t.tsv' && chmod go-w '/k/t.tsv'"},
  };
  for (const auto& c : cases) {
    // The owner's name is passed in by the caller. In the second case the quote in it's is closed,
    // escaped and reopened as '\'' inside the single-quoted path.
    const std::string owner = c.facts.owner == kService ? "keepd" : "nobody";
    EXPECT_EQ(own_refusal_line(c.what, c.path, c.facts, owner, "keepd", kService), c.line);
  }
}

}  // namespace
}  // namespace pellor
