/*
 * Checks how the purge audit trail is read and weighed. read_audit_trail gives each digest the
 * verdict of its last deciding line. purged_removals accepts a removal only while its PURGE line
 * stands and no weighed manifest written after that line still listed the object.
 * digest_of_object_path accepts only archive object paths. All lines carry one run stamp, and
 * manifests are written by hand where only their ts line and listed paths vary.
 */
#include "purge_audit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "dates.h"
#include "manifest_folder.h"
#include "platform/fs.h"
#include "temp_folder.h"

namespace pellor::keepd {
namespace {

using testing::TempFolder;
using V = AuditVerdict;

// Two distinct 64-character digests; kB stands for some other record's digest.
const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');
const std::uint64_t kStamp = *parse_calendar_date("2030-01-01");  // "2030-01-01 00:00 UTC"

// One trail line: the 21-character stamp, the kind, the digest, then rest, e.g. line("PURGE", kA,
// " class=brief").
std::string line(std::string_view kind, const std::string& digest, std::string_view rest = "") {
  return "2030-01-01 00:00 UTC " + std::string(kind) + " digest=" + digest + std::string(rest) + "\n";
}

// A digest's object path relative to the archive: its first two hex characters, its next two, then
// <digest>.m.
std::string rel(const std::string& digest) { return digest.substr(0, 2) + "/" + digest.substr(2, 2) + "/" + digest + ".m"; }

class PurgeAuditTest : public ::testing::Test {
 protected:
  TempFolder tmp_;
  std::string audit_ = tmp_ / "purge-audit.log";
  std::string manifests_ = tmp_ / "integrity";

  // Writes manifest seq stamped ts and listing the given digests' object paths; the top and entry
  // hashes are the same for every manifest.
  void write_manifest(std::uint64_t seq, std::uint64_t ts, const std::vector<std::string>& digests) {
    std::string text = "prev GENESIS\ntop " + std::string(64, '0') + "\nts " + std::to_string(ts) + "\n";
    for (const auto& d : digests) text += std::string(64, 'f') + " " + rel(d) + "\n";
    ASSERT_TRUE(fs::create_dirs(manifests_));
    ASSERT_TRUE(fs::write_file(fs::join_path(manifests_, manifest_file_name(seq)), text));
  }
};

TEST_F(PurgeAuditTest, EachDigestGetsTheTrailsLastWord) {
  // A PURGE-FAILED with error=interrupted gives Interrupted and any other error gives TakenBack; a
  // later PURGE restores Purged. In the last two cases 21 + 13 + 64 = 98 is the length of stamp,
  // "PURGE digest=" and digest: the torn line ends there with no newline, and the other gets a CR
  // there.
  struct Case {
    const char* name;
    std::string log;
    std::optional<V> verdict;  // of kA; none: the trail says nothing of it
  } cases[] = {
      {"purged", line("PURGE", kA, " class=brief"), V::Purged},
      {"deletion failed", line("PURGE", kA) + line("PURGE-FAILED", kA, " error=Operation not permitted"),
       V::TakenBack},
      {"killed before the deletion", line("PURGE", kA) + line("PURGE-FAILED", kA, " error=interrupted"),
       V::Interrupted},
      {"purged again after a taking-back",
       line("PURGE", kA) + line("PURGE-FAILED", kA, " error=interrupted") + line("PURGE", kA), V::Purged},
      {"absent", line("PURGE-ABSENT", kA), V::Absent},
      {"absent after its purge", line("PURGE", kA) + line("PURGE-ABSENT", kA), V::Purged},
      {"a taking-back without its line", line("PURGE-FAILED", kA, " error=x"), std::nullopt},
      {"kept", line("PURGE-KEPT", kA, " reason=r"), std::nullopt},
      {"another digest's line", line("PURGE", kB), std::nullopt},
      {"last line torn", line("PURGE", kA).substr(0, 21 + 13 + 64), V::Purged},
      {"a CR at the end", line("PURGE", kA).insert(21 + 13 + 64, "\r"), V::Purged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every trail begins with a PURGE-RUN line, which names no digest and must not disturb the
    // verdicts.
    ASSERT_TRUE(fs::write_file(audit_, "2030-01-01 00:00 UTC PURGE-RUN confirmed records_eligible=1\n" + c.log));
    auto trail = read_audit_trail(audit_);
    ASSERT_TRUE(trail) << trail.error().text;
    const AuditRecord* r = trail->find(kA);
    ASSERT_EQ(r != nullptr, c.verdict.has_value());
    if (r) {
      EXPECT_EQ(r->verdict, *c.verdict);
      // Every line carries kStamp, so whichever line decides, the record's stamp is kStamp.
      EXPECT_EQ(r->stamp, kStamp);
    }
  }
  ASSERT_TRUE(fs::remove_file(audit_));
  // A missing trail reads as an empty one, not as an error.
  auto none = read_audit_trail(audit_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty());
  // An unreadable trail is no empty one.
  ASSERT_TRUE(fs::create_dirs(audit_));
  // A folder in the trail's place is an error naming the path, and purged_removals then fails
  // rather than finding nothing purged.
  auto unreadable = read_audit_trail(audit_);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text.starts_with(audit_ + ": ")) << unreadable.error().text;
  EXPECT_FALSE(purged_removals(audit_, manifests_, {kA}));
}

// A removal is the purge's only while its PURGE line stands and no manifest
// written after that line still listed the object.
TEST_F(PurgeAuditTest, ARemovalIsPurgedOnlyWhenNoLaterManifestListedIt) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::pair<std::uint64_t, std::vector<std::string>>> manifests;  // (ts, digests listed)
    // Manifests numbered below_seq or higher are not weighed; UINT64_MAX weighs all. With 2, only
    // manifest #1 counts, so #2's later listing of kA is ignored.
    std::uint64_t below_seq;
    std::set<std::string> purged;
  } cases[] = {
      {"listed before the purge only", line("PURGE", kA) + line("PURGE", kB),
       {{kStamp - 86400, {kA, kB}}, {kStamp + 3600, {}}}, UINT64_MAX, {kA, kB}},
      {"listed in the minute the run began", line("PURGE", kA), {{kStamp + 59, {kA}}}, UINT64_MAX, {kA}},
      {"still listed after the line", line("PURGE", kA) + line("PURGE", kB),
       {{kStamp - 86400, {kA, kB}}, {kStamp + 3600, {kA}}, {kStamp + 7200, {}}}, UINT64_MAX, {kB}},
      {"listed by the first check after the line only", line("PURGE", kA),
       {{kStamp + 3600, {kA}}, {kStamp + 7200, {}}, {kStamp + 10800, {}}}, UINT64_MAX, {}},
      {"the later manifest is not weighed", line("PURGE", kA), {{kStamp - 60, {kA}}, {kStamp + 3600, {kA}}}, 2,
       {kA}},
      {"taken back", line("PURGE", kA) + line("PURGE-FAILED", kA, " error=interrupted"), {{kStamp - 60, {kA}}},
       UINT64_MAX, {}},
      {"absent only", line("PURGE-ABSENT", kA), {}, UINT64_MAX, {}},
      {"no line", "", {{kStamp - 60, {kA}}}, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Manifests are cleared for each case, while the audit file is simply rewritten below.
    std::filesystem::remove_all(manifests_);
    ASSERT_TRUE(fs::write_file(audit_, c.log));
    // Manifests are numbered from 1 in the order the case lists them.
    for (size_t i = 0; i < c.manifests.size(); ++i) write_manifest(i + 1, c.manifests[i].first, c.manifests[i].second);
    auto purged = purged_removals(audit_, manifests_, {kA, kB}, c.below_seq);
    ASSERT_TRUE(purged) << purged.error().text;
    EXPECT_EQ(std::set<std::string>(purged->begin(), purged->end()), c.purged);
  }
}

// A digest comes back only from <first two>/<next two>/<digest>.m with the folders matching the
// digest. Folders that do not match, an extra suffix or a name that is no digest all give an empty
// string.
TEST_F(PurgeAuditTest, OnlyAnObjectPathNamesADigest) {
  EXPECT_EQ(digest_of_object_path(rel(kA)), kA);
  EXPECT_EQ(digest_of_object_path("zz/aa/" + kA + ".m"), "");
  EXPECT_EQ(digest_of_object_path(rel(kA) + ".tmp"), "");
  EXPECT_EQ(digest_of_object_path("aa/aa/x.m"), "");
}

}  // namespace
}  // namespace pellor::keepd
