#include "purge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli_output.h"
#include "platform/os.h"
#include "store.h"
#include "platform/target.h"

namespace pellor::keepd {
namespace {


using C = RetentionClass;

std::uint64_t at(const char* date, std::uint64_t secs = 0) { return *parse_calendar_date(date) + secs; }

// The digests the trail gives `v`.
std::unordered_set<std::string> verdicts(const AuditTrail& trail, AuditVerdict v) {
  std::unordered_set<std::string> out;
  for (const auto& [d, r] : trail.records)
    if (r.verdict == v) out.insert(d);
  return out;
}

// A record digest: 63 times `fill` and one more character.
std::string dg(char fill, char last) { return std::string(63, fill) + last; }

// The bytes of an archived record captured at `captured`.
std::string record_bytes(std::uint64_t captured) {
  return "X-Journal-Captured: " + std::to_string(captured) + "\r\nSubject: s\r\n\r\nbody\r\n";
}

TEST(PurgeDateTest, EarliestDeletionRunsFromTheEndOfTheGermanCaptureYear) {
  struct Case {
    std::uint64_t captured;
    C c;
    std::uint64_t expected;
  } cases[] = {
      {at("2026-12-31", 82799), C::Brief, at("2033-01-01")},  // 22:59:59 UTC, still 2026 in Germany
      {at("2026-12-31", 82800), C::Brief, at("2034-01-01")},  // 23:00:00 UTC is 2027 in Germany
      {at("2026-12-31", 86399), C::Buch, at("2038-01-01")},
      {at("2026-01-01"), C::Brief, at("2033-01-01")},
      {at("2027-01-01"), C::Brief, at("2034-01-01")},
      {at("2026-05-10"), C::Beleg, at("2035-01-01")},
      {at("2026-05-10"), C::Buch, at("2037-01-01")},
      {0, C::Brief, kNeverExpires},          // unknown capture time
      {UINT64_MAX, C::Buch, kNeverExpires},  // the date does not fit in 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(earliest_deletion_date(c.captured, c.c), c.expected) << c.captured;
  EXPECT_TRUE(is_expired(at("2033-01-01"), at("2033-01-01")));
  EXPECT_FALSE(is_expired(at("2033-01-01"), at("2033-01-01") - 1));
  EXPECT_FALSE(is_expired(kNeverExpires, UINT64_MAX));
}

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pellor-purge-" + std::to_string(os::process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "archive");
    sidecar_ = open_retention_sidecar((dir_ / "index").string()).value();
    store_.root = (dir_ / "archive").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string object(const std::string& digest) { return object_path(store_.root, digest).value(); }
  void archive(const RetentionRecord& r) { write(object(r.digest), record_bytes(r.captured)); }
  // The audit text with each line's run stamp ("YYYY-MM-DD HH:MM UTC ") cut off.
  std::string audit_without_stamps() {
    std::istringstream in(read(sidecar_.audit_path));
    std::string line, out;
    while (std::getline(in, line)) out += line.substr(21) + "\n";
    return out;
  }

  std::filesystem::path dir_;
  RetentionSidecar sidecar_;
  ObjectStore store_;
};

TEST_F(PurgeTest, CandidatesAndSummaries) {
  const std::string a1 = dg('a', '1'), a2 = dg('a', '2'), a3 = dg('a', '3'), a4 = dg('a', '4'), a5 = dg('a', '5'),
                    a6 = dg('a', '6');
  write(sidecar_.class_path, a2 + "\tbuch\n");
  write(sidecar_.holds_path, "ADD\tH\t" + a3 + "\t1\tq\nADD\tH2\t" + a4 + "\t1\tq\nREL\tH2\t2\n");
  std::vector<RetentionRecord> records = {
      {a1, "", at("2026-06-01")},         // brief: 2033-01-01
      {a2, "brief", at("2020-06-01")},    // override buch: 2031-01-01
      {a3, "", at("2025-06-01")},         // held, 2032-01-01
      {a4, "beleg", at("2024-01-01")},    // released hold, 2033-01-01
      {a5, "buch", at("2026-06-01")},     // 2037: not yet
      {a6, "", 0},                        // unknown capture time: never
  };
  auto c = list_purge_candidates(sidecar_, records, at("2033-01-01"));
  ASSERT_EQ(c.size(), 4u);
  std::vector<std::string> order;
  for (const auto& p : c) order.push_back(p.digest);
  EXPECT_EQ(order, (std::vector<std::string>{a2, a3, a1, a4}));
  EXPECT_EQ(c[0].retention_class, C::Buch);
  EXPECT_TRUE(c[1].held);
  EXPECT_FALSE(c[3].held);
  EXPECT_EQ(c[3].earliest_deletion, at("2033-01-01"));
  EXPECT_EQ(list_purge_candidates(sidecar_, records, at("2033-01-01") - 1).size(), 2u);
  EXPECT_TRUE(list_purge_candidates(sidecar_, records, UINT64_MAX - 1).size() == 5u);  // a6 never

  SideFileDamage damage;
  auto rows = summarize_retention_classes(sidecar_, records, at("2033-01-01"), &damage).value();
  EXPECT_TRUE(damage.empty());
  EXPECT_EQ(rows[0].retention_class, C::Brief);
  EXPECT_EQ(rows[0].archived, 3u);
  EXPECT_EQ(rows[0].eligible, 1u);  // the held one is not eligible, the undated one never
  EXPECT_EQ(rows[0].unknown_capture, 1u);
  EXPECT_EQ(rows[1].archived, 1u);
  EXPECT_EQ(rows[1].eligible, 1u);
  EXPECT_EQ(rows[2].archived, 2u);
  EXPECT_EQ(rows[2].eligible, 1u);

  EXPECT_EQ(format_retention_report(sidecar_, records, at("2033-01-01", 3600)),
            "retention report (as of 2033-01-01)\n"
            "  class   period   archived   purge-eligible\n"
            "  brief    6y             3                1\n"
            "  beleg    8y             1                1\n"
            "  buch    10y             2                1\n"
            "  total                   6                3\n"
            "1 record(s) with unknown capture time (never purged)\n"
            "legal holds: 1 active\n");
  EXPECT_EQ(format_retention_report(sidecar_, {}, 0),
            "retention report (as of 1970-01-01)\n"
            "  class   period   archived   purge-eligible\n"
            "  brief    6y             0                0\n"
            "  beleg    8y             0                0\n"
            "  buch    10y             0                0\n"
            "  total                   0                0\n"
            "legal holds: 1 active\n");

  // A damaged holds.tsv: the report shows what it could read and names the line.
  // The line may hold a1, so a1 is not eligible; a line naming no record costs nothing here.
  for (const auto& [line, eligible, named] :
       {std::tuple{"ADD\tH9\t" + a1 + "\t1\tq\xe9", 0u, 1u}, {"ADD\tH9\t" + dg('f', '1') + "\t1\tq\xe9", 1u, 0u}}) {
    write(sidecar_.holds_path, "ADD\tH\t" + a3 + "\t1\tq\n" + line + "\n");
    damage.clear();
    rows = summarize_retention_classes(sidecar_, records, at("2033-01-01"), &damage).value();
    EXPECT_EQ(damage_texts(damage), std::vector<std::string>{sidecar_.holds_path + " line 2: not valid UTF-8"});
    EXPECT_EQ(damage[0].records_named, named);
    EXPECT_EQ(rows[0].eligible, eligible);
  }
}

// The dry run of the command and of the control verb: held records are only
// counted, and an unreadable catalog is an error only where the caller says so.
TEST_F(PurgeTest, PreviewCountsHeldRecordsAndReadsTheCatalogAsAsked) {
  const std::string a1 = dg('a', '1'), a2 = dg('a', '2'), a3 = dg('a', '3');
  IndexFiles index{(dir_ / "index" / "catalog.tsv").string(), (dir_ / "index" / "fulltext.tsv").string()};
  std::string catalog;
  const std::pair<std::string, std::uint64_t> rows[] = {
      {a1, at("2020-06-01")}, {a2, at("2020-07-01")}, {a3, at("2029-01-01")}};
  for (const auto& [digest, captured] : rows)
    catalog += digest + "\t" + std::to_string(captured) + "\t1\tf\tt\ts\td\tm\tc\t\n";
  write(index.catalog, catalog);
  write(sidecar_.holds_path, "ADD\tH\t" + a2 + "\t1\tq\n");
  write(sidecar_.class_path, "not a class line\n");

  auto preview = preview_purge(sidecar_, index, at("2030-01-01"), true);
  ASSERT_TRUE(preview) << preview.error().text;
  ASSERT_EQ(preview->purgeable, 1u);
  std::vector<std::string> listed;
  ASSERT_TRUE(preview->candidates.for_each([&](const PurgeCandidate& c) {
    if (!c.held) listed.push_back(c.digest);
    return true;
  }));
  EXPECT_EQ(listed, std::vector<std::string>{a1});
  EXPECT_EQ(preview->held, 1u);
  EXPECT_EQ(damage_texts(preview->damage),
            (std::vector<std::string>{sidecar_.class_path + " line 1: no tab between digest and class"}));
  EXPECT_EQ(preview->kept_for_damage, 0u);
  EXPECT_TRUE(blocks_every_purge(preview->damage));

  // A line naming a1 only: a1 is no longer purgeable, and nothing else is blocked.
  write(sidecar_.class_path, a1.substr(0, 12) + "\tbuch\n");
  preview = preview_purge(sidecar_, index, at("2030-01-01"), true);
  ASSERT_TRUE(preview) << preview.error().text;
  EXPECT_EQ(preview->purgeable, 0u);
  EXPECT_EQ(preview->kept_for_damage, 1u);
  EXPECT_EQ(preview->held, 1u);
  EXPECT_FALSE(blocks_every_purge(preview->damage));
  std::vector<std::pair<std::string, std::string>> named;
  ASSERT_TRUE(preview->candidates.for_each([&](const PurgeCandidate& c) {
    named.emplace_back(c.digest, c.damaged_line);
    return true;
  }));
  // The held a2 starts with the same prefix: it carries the line too, and stays held.
  const std::string line = sidecar_.class_path + " line 1: not a record digest";
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{{a1, line}, {a2, line}}));

  std::filesystem::remove(index.catalog);
  std::filesystem::create_directories(index.catalog);
  EXPECT_FALSE(preview_purge(sidecar_, index, at("2030-01-01"), true));
  auto lenient = preview_purge(sidecar_, index, at("2030-01-01"), false);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->purgeable, 0u);
  EXPECT_EQ(lenient->held, 0u);
  // No record read: the damaged line can no longer be shown to name a1 only.
  EXPECT_TRUE(blocks_every_purge(lenient->damage));
}

// Candidates read from the catalog file come in the order of a stable sort by
// deletion date, held ones among them, whatever order the catalog has.
TEST_F(PurgeTest, CatalogCandidatesComeInDeletionDateOrder) {
  IndexFiles index{(dir_ / "index" / "catalog.tsv").string(), (dir_ / "index" / "fulltext.tsv").string()};
  const char* hints[] = {"", "brief", "beleg", "buch", "other"};
  std::vector<RetentionRecord> records;
  std::string catalog, holds;
  for (int i = 0; i < 300; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", i);
    std::string digest = std::string(60, 'e') + hex;
    std::uint64_t captured = i % 17 == 0 ? 0 : at("2012-03-01") + static_cast<std::uint64_t>(i * 7919 % 300) * 86400 * 11;
    records.push_back({digest, hints[i % 5], captured});
    catalog += digest + "\t" + std::to_string(captured) + "\t1\tf\tt\ts\td\tm\tc\t" + hints[i % 5] + "\n";
    if (i % 9 == 0) holds += "ADD\tH\t" + digest + "\t1\tq\n";
  }
  write(index.catalog, catalog);
  write(sidecar_.holds_path, holds);
  write(sidecar_.class_path, records[4].digest + "\tbrief\n");
  const std::uint64_t t = at("2024-06-01");

  // The reference: every expired record, sorted by date, stable.
  auto overrides = load_class_overrides(sidecar_.class_path);
  auto held = load_active_hold_digests(sidecar_.holds_path);
  std::vector<std::pair<std::uint64_t, std::string>> expected;
  std::uint64_t expected_held = 0;
  for (const auto& r : records) {
    std::uint64_t ed = earliest_deletion_date(r.captured, resolve_record_class(r, overrides));
    if (!is_expired(ed, t)) continue;
    expected.emplace_back(ed, r.digest + (held.contains(r.digest) ? " held" : ""));
    if (held.contains(r.digest)) ++expected_held;
  }
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_GT(expected.size(), 50u);
  ASSERT_LT(expected.size(), records.size());

  auto preview = preview_purge(sidecar_, index, t, true);
  ASSERT_TRUE(preview) << preview.error().text;
  EXPECT_EQ(preview->held, expected_held);
  EXPECT_EQ(preview->purgeable, expected.size() - expected_held);
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  ASSERT_TRUE(preview->candidates.for_each([&](const PurgeCandidate& c) {
    seen.emplace_back(c.earliest_deletion, c.digest + (c.held ? " held" : ""));
    return true;
  }));
  EXPECT_EQ(seen, expected);
  std::vector<std::pair<std::uint64_t, std::string>> listed;
  for (const auto& c : list_purge_candidates(sidecar_, records, t))
    listed.emplace_back(c.earliest_deletion, c.digest + (c.held ? " held" : ""));
  EXPECT_EQ(listed, expected);

  // A visit that says stop ends every pass.
  size_t visits = 0;
  ASSERT_TRUE(preview->candidates.for_each([&](const PurgeCandidate&) { return ++visits < 3; }));
  EXPECT_EQ(visits, 3u);
}

// The dry run counts and lists what the confirmed run deletes: each digest once.
TEST_F(PurgeTest, PreviewCountsADigestListedTwiceOnceAsTheConfirmedRunDoes) {
  const std::string h1 = dg('7', '1'), h2 = dg('7', '2');
  IndexFiles index{(dir_ / "index" / "catalog.tsv").string(), (dir_ / "index" / "fulltext.tsv").string()};
  std::string catalog;
  const std::pair<std::string, std::uint64_t> rows[] = {{h1, at("2020-06-01")}, {h2, at("2020-07-01")},
                                                        {h1, at("2019-06-01")}};
  for (const auto& [digest, captured] : rows)
    catalog += digest + "\t" + std::to_string(captured) + "\t1\tf\tt\ts\td\tm\tc\t\n";
  write(index.catalog, catalog);
  auto preview = preview_purge(sidecar_, index, at("2030-01-01"), true);
  ASSERT_TRUE(preview) << preview.error().text;
  EXPECT_EQ(preview->purgeable, 2u);
  std::vector<std::pair<std::string, std::uint64_t>> listed;
  ASSERT_TRUE(for_each_purgeable(*preview, [&](const PurgeCandidate& c) {
    listed.emplace_back(c.digest, c.captured);
    return true;
  }));
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uint64_t>>{{h1, at("2019-06-01")},
                                                                        {h2, at("2020-07-01")}}));
  archive({h1, "", at("2019-06-01")});
  archive({h2, "", at("2020-07-01")});
  auto run = purge_expired_records(sidecar_, store_, RetentionRecords::catalog(index.catalog), at("2030-01-01"));
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->purged.size(), preview->purgeable);
}

// A digest listed twice under different dates is deleted once, at its earlier date,
// and counted once in the run line.
TEST_F(PurgeTest, ADigestListedUnderTwoDatesIsPurgedOnce) {
  const std::string f1 = dg('f', '1'), f2 = dg('f', '2');
  std::vector<RetentionRecord> records = {
      {f1, "", at("2019-05-01")}, {f2, "", at("2018-05-01")}, {f1, "", at("2017-05-01")}};
  archive(records[1]);
  archive(records[2]);
  auto purged = purge_expired_records(sidecar_, store_, records, at("2030-01-01"));
  ASSERT_TRUE(purged) << purged.error().text;
  EXPECT_EQ(purged->purged, (std::vector<std::string>{f1, f2}));
  EXPECT_EQ(audit_without_stamps(),
            "PURGE-RUN confirmed records_eligible=2\n"
            "PURGE digest=" + f1 + " class=brief captured=2017-05-01 earliest_deletion=2024-01-01\n"
            "PURGE digest=" + f2 + " class=brief captured=2018-05-01 earliest_deletion=2025-01-01\n");
}

TEST_F(PurgeTest, PurgeDeletesAuditsAndSparesHeldRecords) {
  const std::string b1 = dg('b', '1'), b2 = dg('b', '2'), b3 = dg('b', '3'), b4 = dg('b', '4');
  write(sidecar_.holds_path, "ADD\tH\t" + b2 + "\t1\tq\n");
  std::vector<RetentionRecord> records = {
      {b1, "", at("2020-03-04")}, {b2, "", at("2020-01-01")},  // held
      {b3, "buch", at("2020-01-01")},                          // not expired
      {b4, "", at("2019-01-01")},                              // object already gone
      {b1, "", at("2020-03-04")},                              // listed twice
  };
  for (size_t i = 0; i < 3; ++i) archive(records[i]);
  auto purged = purge_expired_records(sidecar_, store_, records, at("2028-01-01"));
  ASSERT_TRUE(purged) << purged.error().text;
  // Each digest once; one already gone is audited as absent, not as deleted.
  EXPECT_EQ(purged->purged, (std::vector<std::string>{b1}));
  EXPECT_EQ(purged->absent, (std::vector<std::string>{b4}));
  EXPECT_TRUE(purged->kept.empty());
  EXPECT_FALSE(std::filesystem::exists(object(b1)));
  EXPECT_TRUE(std::filesystem::exists(object(b2)));
  EXPECT_TRUE(std::filesystem::exists(object(b3)));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(object(b1)).parent_path()));
  EXPECT_EQ(audit_without_stamps(),
            "PURGE-RUN confirmed records_eligible=2\n"
            "PURGE-ABSENT digest=" + b4 + "\n"
            "PURGE digest=" + b1 + " class=brief captured=2020-03-04 earliest_deletion=2027-01-01\n");
  // One stamp for the whole run, taken from the clock.
  std::string audit = read(sidecar_.audit_path);
  EXPECT_TRUE(std::regex_match(audit.substr(0, 21), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC ")));
  for (size_t pos = 0; pos < audit.size(); pos = audit.find('\n', pos) + 1)
    EXPECT_EQ(audit.substr(pos, 21), audit.substr(0, 21));

  // The next run over the same (stale) catalog claims neither again.
  auto again = purge_expired_records(sidecar_, store_, records, at("2028-01-01"));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->purged.empty());
  EXPECT_EQ(again->absent, (std::vector<std::string>{b4, b1}));
  EXPECT_TRUE(audit_without_stamps().ends_with("earliest_deletion=2027-01-01\nPURGE-RUN confirmed records_eligible=2\n"));
  // A deletion taken back by PURGE-FAILED is no deletion: its absence is audited once.
  const std::string b5 = dg('b', '5');
  write(sidecar_.audit_path, read(sidecar_.audit_path) + "2028-01-01 00:00 UTC PURGE digest=" + b5 + " class=brief\n"
                              "2028-01-01 00:00 UTC PURGE-FAILED digest=" + b5 + " error=x\n");
  auto trail = read_audit_trail(sidecar_.audit_path);
  ASSERT_TRUE(trail);
  EXPECT_EQ(trail->find(b5)->verdict, AuditVerdict::TakenBack);
  EXPECT_TRUE(trail->purged(b1));
  EXPECT_EQ(trail->find(b4)->verdict, AuditVerdict::Absent);
  EXPECT_EQ(absent_record_line(*trail, "S", b5), "S PURGE-ABSENT digest=" + b5);
  EXPECT_EQ(absent_record_line(*trail, "S", b4), std::nullopt);
  // Asked about some digests only, the trail holds only those; a line longer than a
  // read piece and bytes that are no UTF-8 change nothing around them.
  const std::string log = read(sidecar_.audit_path);
  write(sidecar_.audit_path, log + std::string(3u << 20, '\xff') + "\n" +
                              "2028-01-01 00:00 UTC PURGE digest=" + b3 + " class=brief");
  const std::unordered_set<std::string> asked{b1, b3};
  auto some = read_audit_trail(sidecar_.audit_path, asked);
  ASSERT_TRUE(some) << some.error().text;
  EXPECT_EQ(verdicts(*some, AuditVerdict::Purged), asked);
  EXPECT_EQ(some->records.size(), asked.size());
  auto all = read_audit_trail(sidecar_.audit_path);
  ASSERT_TRUE(all);
  EXPECT_EQ(verdicts(*all, AuditVerdict::Purged), (std::unordered_set<std::string>{b1, b3}));
  EXPECT_EQ(verdicts(*all, AuditVerdict::Absent), std::unordered_set<std::string>{b4});
  write(sidecar_.audit_path, log);

  // A run with nothing due writes its run line only.
  auto none = purge_expired_records(sidecar_, store_, {}, at("2028-01-01"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->purged.empty());
  EXPECT_TRUE(audit_without_stamps().ends_with("\nPURGE-RUN confirmed records_eligible=0\n"));
}

// A run killed between a PURGE line and its deletion left the line standing:
// the next run takes it back before it deletes anything, so the trail never
// claims a record still present and no digest has two standing PURGE lines.
TEST_F(PurgeTest, AKilledRunsPurgeLinesAreTakenBackBeforeAnyDeletion) {
  const std::string g1 = dg('9', '1'), g2 = dg('9', '2'), g3 = dg('9', '3');
  write(sidecar_.holds_path, "ADD\tH\t" + g2 + "\t1\tq\n");
  std::vector<RetentionRecord> records = {{g1, "", at("2020-01-01")}, {g2, "", at("2020-01-01")},
                                          {g3, "", at("2020-01-01")}};
  archive(records[0]);
  archive(records[1]);
  // g1 and g2 were still there when the run was killed; g3 went as its line said.
  const std::string killed = "2029-01-01 00:00 UTC PURGE-RUN confirmed records_eligible=3\n"
                             "2029-01-01 00:00 UTC PURGE digest=" + g3 + " class=brief\n"
                             "2029-01-01 00:00 UTC PURGE digest=" + g1 + " class=brief\n"
                             "2029-01-01 00:00 UTC PURGE digest=" + g2 + " class=brief\n";
  write(sidecar_.audit_path, killed);
  auto run = purge_expired_records(sidecar_, store_, records, at("2030-01-01"));
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->taken_back, (std::vector<std::string>{g1, g2}));
  EXPECT_EQ(run->purged, (std::vector<std::string>{g1}));
  EXPECT_EQ(run->absent, (std::vector<std::string>{g3}));
  EXPECT_EQ(audit_without_stamps().substr(killed.size() - 4 * 21),
            "PURGE-RUN confirmed records_eligible=2\n"
            "PURGE-FAILED digest=" + g1 + " error=interrupted\n"
            "PURGE-FAILED digest=" + g2 + " error=interrupted\n"
            "PURGE digest=" + g1 + " class=brief captured=2020-01-01 earliest_deletion=2027-01-01\n");
  // The trail's oracle: every PURGE line that stands names an object that is gone.
  auto trail = read_audit_trail(sidecar_.audit_path);
  ASSERT_TRUE(trail);
  for (const auto& [digest, r] : trail->records)
    EXPECT_EQ(r.verdict == AuditVerdict::Purged, !std::filesystem::exists(object(digest))) << digest;
  EXPECT_EQ(trail->find(g2)->verdict, AuditVerdict::Interrupted);
}

TEST_F(PurgeTest, FailuresStopTheRunAndKeepTheTrail) {
  const std::string c1 = dg('c', '1'), c3 = dg('c', '3');
  std::vector<RetentionRecord> records = {{c1, "", at("2019-01-01")}, {c3, "", at("2021-01-01")}};
  archive(records[0]);
  archive(records[1]);
  // A digest that names no object path ends the run before anything of it is written.
  auto bad = purge_expired_records(sidecar_, store_, {{"c", "", 1}, records[1]}, at("2030-01-01"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(audit_without_stamps(), "PURGE-RUN confirmed records_eligible=2\n");
  EXPECT_TRUE(std::filesystem::exists(object(c3)));

  // Without the run line nothing is deleted.
  std::filesystem::remove(sidecar_.audit_path);
  std::filesystem::create_directories(sidecar_.audit_path);
  ASSERT_FALSE(purge_expired_records(sidecar_, store_, records, at("2030-01-01")));
  EXPECT_TRUE(std::filesystem::exists(object(c1)));
  EXPECT_TRUE(std::filesystem::exists(object(c3)));
}

// Held, unexpired and expired records side by side with one fault each: after
// the purge every held, unexpired or undated record is still there, and the
// audit names exactly what is gone.
TEST_F(PurgeTest, EachFaultKeepsWhatMustStay) {
  const std::uint64_t now = at("2033-06-01");
  const std::string held = dg('d', '1'), young = dg('d', '2'), old = dg('d', '3'), x = dg('e', '4');
  struct Case {
    const char* name;
    std::string holds_extra;                 // appended to holds.tsv
    std::string class_text;                  // class.tsv, when not empty
    bool holds_is_folder = false;
    bool class_is_folder = false;
    std::uint64_t x_catalog = 0;             // x's capture time in the catalog
    std::uint64_t x_record = 0;              // ... and in the archived record
    bool x_is_folder = false;                // a folder in x's object place
    bool refused = false;                    // nothing deleted at all
    bool x_deleted = false;
    bool x_kept_for_damage = false;          // a damaged line may name x: x kept, the rest purged
  } cases[] = {
      {"clean", "", "", false, false, at("2020-05-05"), at("2020-05-05"), false, false, true},
      {"latin-1 hold line", "ADD\tLIT\t" + x + "\t1\tqu\xe9ry\n", "", false, false, at("2020-05-05"),
       at("2020-05-05"), false, false, false, true},
      {"latin-1 class line", "", x + "\tbuch \xe9\n", false, false, at("2020-05-05"), at("2020-05-05"), false,
       false, false, true},
      {"torn hold line", "ADD\tLIT\t" + x.substr(0, 20) + "\n", "", false, false, at("2020-05-05"),
       at("2020-05-05"), false, false, false, true},
      {"short class digest", "", x.substr(0, 12) + "\tbuch\n", false, false, at("2020-05-05"), at("2020-05-05"),
       false, false, false, true},
      {"hold line naming no record", "ADD\tLIT\t" + dg('f', '0').substr(0, 20) + "\n", "", false, false,
       at("2020-05-05"), at("2020-05-05"), false, true},
      {"class line naming no record", "", "zz\tbuch\n", false, false, at("2020-05-05"), at("2020-05-05"), false,
       true},
      {"holds.tsv unreadable", "", "", true, false, at("2020-05-05"), at("2020-05-05"), false, true},
      {"class.tsv unreadable", "", "", false, true, at("2020-05-05"), at("2020-05-05"), false, true},
      {"capture time unknown", "", "", false, false, 0, 0},
      {"catalog date differs", "", "", false, false, at("2020-05-05"), at("2033-05-05")},
      {"record undated", "", "", false, false, at("2020-05-05"), 0},
      {"object is a folder", "", "", false, false, at("2020-05-05"), at("2020-05-05"), true},
      // 31 Dec 2026 23:30 UTC is 2027 in Germany: brief until 2034-01-01.
      {"new year in Germany", "", "", false, false, at("2026-12-31", 84600), at("2026-12-31", 84600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    SetUp();
    std::vector<RetentionRecord> records = {
        {held, "", at("2020-01-01")}, {young, "", at("2030-01-01")}, {old, "", at("2021-01-01")},
        {x, "", c.x_catalog}};
    for (size_t i = 0; i < 3; ++i) archive(records[i]);
    if (c.x_is_folder)
      std::filesystem::create_directories(object(x));
    else
      write(object(x), record_bytes(c.x_record));
    if (c.holds_is_folder)
      std::filesystem::create_directories(sidecar_.holds_path);
    else
      write(sidecar_.holds_path, "ADD\tH\t" + held + "\t1\tq\n" + c.holds_extra);
    if (c.class_is_folder) std::filesystem::create_directories(sidecar_.class_path);
    if (!c.class_text.empty()) write(sidecar_.class_path, c.class_text);

    auto r = purge_expired_records(sidecar_, store_, records, now);
    EXPECT_TRUE(std::filesystem::exists(object(held)));
    EXPECT_TRUE(std::filesystem::exists(object(young)));
    EXPECT_EQ(std::filesystem::exists(object(x)), !c.x_deleted);
    if (c.refused) {
      ASSERT_FALSE(r);
      // A file that cannot be read is named as such; a damaged line as damaged.
      const bool unreadable = c.holds_is_folder || c.class_is_folder;
      EXPECT_TRUE(r.error().text.starts_with(unreadable ? "nothing deleted: cannot read "
                                                        : "nothing deleted, a side file is damaged: "))
          << r.error().text;
      EXPECT_NE(r.error().text.find(c.holds_is_folder || !c.holds_extra.empty() ? sidecar_.holds_path
                                                                                 : sidecar_.class_path),
                std::string::npos)
          << r.error().text;
      EXPECT_TRUE(r.error().text.ends_with("(a later valid line does not cancel a damaged one)")) << r.error().text;
      EXPECT_TRUE(std::filesystem::exists(object(old)));
      EXPECT_FALSE(std::filesystem::exists(sidecar_.audit_path));
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(std::filesystem::exists(object(old)));
    std::string audit = audit_without_stamps();
    EXPECT_NE(audit.find("PURGE digest=" + old + " "), std::string::npos) << audit;
    EXPECT_EQ(audit.find("PURGE digest=" + x + " ") != std::string::npos, c.x_deleted) << audit;
    for (const auto& d : {held, young}) EXPECT_EQ(audit.find(d), std::string::npos) << audit;
    bool x_candidate = c.x_catalog != 0 && c.x_catalog < at("2026-12-31", 82800);
    EXPECT_EQ(r->kept.size(), x_candidate && !c.x_deleted ? 1u : 0u);
    if (!r->kept.empty()) {
      EXPECT_NE(audit.find("PURGE-KEPT digest=" + x + " reason="), std::string::npos) << audit;
      // The reason names the line and how to repair it.
      const std::string& path = c.holds_extra.empty() ? sidecar_.class_path : sidecar_.holds_path;
      EXPECT_EQ(r->kept[0].reason.starts_with("a damaged side-file line may name it: " + path + " line "),
                c.x_kept_for_damage)
          << r->kept[0].reason;
      if (c.x_kept_for_damage) {
        EXPECT_TRUE(r->kept[0].reason.ends_with("; to purge it, correct or blank that line by hand (a later valid "
                                                "line does not cancel a damaged one)"));
      }
    }
    EXPECT_TRUE(!c.x_kept_for_damage || !r->kept.empty());
  }
}

}  // namespace
}  // namespace pellor::keepd
