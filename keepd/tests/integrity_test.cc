/*
 * Exercises the archive integrity checks end to end in a temporary folder. Objects are stored
 * under their SHA-256 names, then verify, the scheduled run_integrity_check or the timestamp
 * command runs. Each test then compares console output, service-log events, the manifest chain and
 * the check record. SetUp points the archive, manifest and index folders into a fresh TempFolder,
 * and tests write purge-audit trails by hand into the index folder to decide which removals count
 * as purged. Tests that need a time-stamping authority start a local TsaPeer and are skipped on
 * Windows.
 */
#include "integrity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "check_record.h"
#include "commands.h"
#include "dates.h"
#include "core_testing.h"
#include "event_lines.h"
#include "manifest.h"
#include "platform/fs.h"
#include "sha256.h"
#include "temp_folder.h"
#include "tsa_peer.h"

namespace pellor::keepd {
namespace {

using testing::TempFolder;
using testing::events;

class IntegrityTest : public ::testing::Test {
 protected:
  // Only the archive and its staging folder are created here. The manifest and index folders are
  // left to the code under test or to the test itself, so a refused command can be shown to leave
  // no manifest folder behind.
  void SetUp() override {
    config_.archive_dir = tmp_ / "archive";
    config_.manifest_dir = tmp_ / "integrity";
    config_.index_dir = tmp_ / "index";
    // As init leaves it: a check refuses folders nobody set up.
    EXPECT_TRUE(fs::create_dirs(config_.archive_dir + "/.staging"));
  }
  // verify's first line.
  std::string checked_line() const { return "config=none: defaults  archive_dir=" + config_.archive_dir + "\n"; }

  // Stores the bytes where the archive keeps an object: two folder levels named by the digest's
  // first and second pair of hex characters, then the digest with a .m suffix. A digest starting
  // abcd lands at archive/ab/cd/<digest>.m. The path is returned so a test can remove or rewrite
  // the object.
  std::string add_object(const std::string& bytes) {
    std::string d = sha256_hex(bytes);
    std::string folder = config_.archive_dir + "/" + d.substr(0, 2) + "/" + d.substr(2, 2);
    EXPECT_TRUE(fs::create_dirs(folder));
    std::string path = folder + "/" + d + ".m";
    EXPECT_TRUE(fs::write_file(path, bytes));
    return path;
  }
  // Path of manifest number seq as manifest_file_name spells it; tests also append .tsr to it to
  // find the authority's reply stored beside it.
  std::string manifest(std::uint64_t seq) const {
    return fs::join_path(config_.manifest_dir, manifest_file_name(seq));
  }
  // `status`: 0 for "integrity OK", 1 for a pass that failed, 3 for tamper or a broken chain.
  Console verify(int status = 0) {
    // The exit status is checked here, so callers pass the status they expect and only compare the
    // captured text.
    Console c = Console::capture();
    EXPECT_EQ(handle_verify_command(config_, {}, c), status);
    return c;
  }

  TempFolder tmp_;
  Config config_;
};

// The first verify writes manifest #1 listing both objects (added=2). After one object is deleted,
// the second verify reports it as removed and exits 3. The third compares with manifest #2, which
// no longer lists it, so it finds nothing new and says integrity OK: tamper is reported by the
// check that sees it, not by every later one.
TEST_F(IntegrityTest, VerifyReportsTamperOnceAndThenComparesWithItsOwnManifest) {
  std::string first = add_object("first record");
  add_object("second record");
  Console c1 = verify();
  // verify prints only the first 16 hex characters of the newest manifest's top hash.
  auto top1 = load_latest_manifest(config_.manifest_dir)->top;
  EXPECT_EQ(c1.captured_out(), checked_line() + "manifest #1  files=2  top=" + top1.substr(0, 16) +
                                   "\nsince last check: added=2 changed=0 removed=0\nchain_ok=true\n"
                                   "integrity OK (no changed/removed records since last check)\n");
  ASSERT_TRUE(fs::remove_file(first));
  Console c2 = verify(3);
  // The object path relative to the archive folder; the +1 skips the separator after archive_dir.
  const std::string rel = first.substr(config_.archive_dir.size() + 1);
  EXPECT_NE(c2.captured_out().find("since last check: added=0 changed=0 removed=1\nchain_ok=true\n"
                                   "!! TAMPER SUSPECTED: changed=0 removed=1 \u2014 reconcile `removed` against "
                                   "purge-audit.log; `changed` is never legitimate.\n"
                                   "   removed " + rel + "\n"),
            std::string::npos)
      << c2.captured_out();
  // The service log's alert is written by every check, this one too.
  EXPECT_EQ(events(c2.captured_err()),
            (std::vector<std::string>{"INTEGRITY ALERT manifest #2: changed=0 removed=1 (reconcile removed vs "
                                      "purge-audit; changed=tamper)",
                                      "manifest #2 removed " + rel}));
  Console c3 = verify();
  EXPECT_NE(c3.captured_out().find("removed=0\nchain_ok=true\nintegrity OK (no changed/removed records since "
                                   "last check)\n"),
            std::string::npos)
      << c3.captured_out();
  // Clean checks write nothing to the error stream; only the tampering check did.
  EXPECT_EQ(c1.captured_err() + c3.captured_err(), "");
}

// What status and HEALTH show: the latest check's outcome, and the latest alert
// also after a later check found nothing new. Times are left out of the comparison.
TEST_F(IntegrityTest, EveryCheckRecordsItsOutcomeAndKeepsTheLastAlert) {
  std::string first = add_object("first record");
  add_object("second record");
  // Cuts the record at its last ", " so the time part drops out: "ok (manifest #1, <time>)"
  // becomes "ok (manifest #1".
  auto untimed = [](const std::string& text) { return text.substr(0, text.rfind(", ")); };
  // Erases the manifest's whole "top " line including its newline, which leaves that manifest
  // without a valid top line.
  auto lose_top_line = [&](std::uint64_t seq) {
    std::string text = *fs::read_file(manifest(seq));
    size_t top = text.find("top ");
    ASSERT_TRUE(fs::write_file(manifest(seq), text.erase(top, text.find('\n', top) + 1 - top)));
  };
  // The steps run in order over one archive, so each expects the record the earlier steps left.
  // Step three is a clean scheduled check that moves last_check to #3 but keeps the alert from #2.
  // Step four breaks #3's top line, and step five is clean again while the broken-chain alert
  // stays.
  struct Step {
    std::function<void()> change;
    bool scheduled;  // the run loop's check, else verify
    int status;
    std::string last_check, last_alert;
  } steps[] = {
      {[] {}, false, 0, "ok (manifest #1", "none"},
      {[&] { ASSERT_TRUE(fs::remove_file(first)); }, false, 3, "TAMPER SUSPECTED changed=0 removed=1 (manifest #2",
       "TAMPER SUSPECTED changed=0 removed=1 (manifest #2"},
      {[] {}, true, 0, "ok (manifest #3", "TAMPER SUSPECTED changed=0 removed=1 (manifest #2"},
      {[&] { lose_top_line(3); }, false, 3, "CHAIN BROKEN (manifest #4", "CHAIN BROKEN (manifest #4"},
      {[] {}, false, 0, "ok (manifest #5", "CHAIN BROKEN (manifest #4"},
  };
  for (const auto& step : steps) {
    step.change();
    Console c = Console::capture();
    // The scheduled check returns no status, so only verify's exit status is compared.
    if (step.scheduled) run_integrity_check(config_, c);
    else EXPECT_EQ(handle_verify_command(config_, {}, c), step.status);
    CheckRecord record = read_check_record(config_.manifest_dir);
    EXPECT_EQ(untimed(record.last_check), step.last_check);
    // "none" has no time part to cut, so it is compared whole.
    EXPECT_EQ(record.last_alert == "none" ? "none" : untimed(record.last_alert), step.last_alert);
  }
  // The final record is the one step five left, and its time part ends in UTC and the closing
  // parenthesis.
  EXPECT_TRUE(read_check_record(config_.manifest_dir).last_check.ends_with(" UTC)"));
  // A folder without a record has had no check.
  CheckRecord none = read_check_record(tmp_ / "elsewhere");
  EXPECT_EQ(std::pair(none.last_check, none.last_alert), std::pair(std::string("never"), std::string("none")));
}

// At most 20 names of each kind, then a count; a removal the purge audit log
// accounts for is marked, one a failed deletion took back is not.
TEST_F(IntegrityTest, FindingsNameTheObjectsAndMarkPurgedOnes) {
  std::vector<std::string> paths;
  // 23 removals are three more than the 20 the findings name one by one, which yields the "3 more
  // removed" line.
  for (int i = 0; i < 23; ++i) paths.push_back(add_object("record " + std::to_string(i)));
  std::string changed = add_object("changed later");
  // Written in 1970, before the purge run below.
  ASSERT_TRUE(write_integrity_manifest(config_.archive_dir, config_.manifest_dir, 1));
  // Sorted because the expected removed lines below follow path order.
  std::sort(paths.begin(), paths.end());
  // A path ends in <digest>.m, so the 64-character digest starts 66 characters from the end: 64
  // for the digest plus 2 for ".m".
  auto digest = [&](const std::string& path) { return path.substr(path.size() - 66, 64); };
  ASSERT_TRUE(fs::create_dirs(config_.index_dir));
  // paths[1] and paths[2] both get PURGE lines, but the PURGE-FAILED line after paths[2]'s takes
  // that deletion back, so only paths[1] (index 1 in want) is marked purged.
  ASSERT_TRUE(fs::write_file(fs::join_path(config_.index_dir, "purge-audit.log"),
                             "2026-01-01 00:00 UTC PURGE-RUN confirmed records_eligible=2\n"
                             "2026-01-01 00:00 UTC PURGE digest=" + digest(paths[1]) + " class=brief\n"
                             "2026-01-01 00:00 UTC PURGE digest=" + digest(paths[2]) + " class=brief\n"
                             "2026-01-01 00:00 UTC PURGE-FAILED digest=" + digest(paths[2]) + " error=x\n"));
  for (const auto& p : paths) ASSERT_TRUE(fs::remove_file(p));
  ASSERT_TRUE(fs::write_file(changed, "other bytes"));
  auto rel = [&](const std::string& path) { return path.substr(config_.archive_dir.size() + 1); };
  // The changed object is listed before any removal.
  std::vector<std::string> want = {"changed " + rel(changed)};
  for (size_t i = 0; i < 20; ++i) want.push_back("removed " + rel(paths[i]) + (i == 1 ? " (purged)" : ""));
  want.push_back("3 more removed");
  // A second manifest, also at timestamp 1, compares with the first. Its report and the config go
  // to weigh_removals, whose result decides the "(purged)" marks.
  auto report = write_integrity_manifest(config_.archive_dir, config_.manifest_dir, 1);
  ASSERT_TRUE(report);
  EXPECT_EQ(integrity_finding_lines(*report, weigh_removals(config_, *report)), want);
}

// A removal is the purge's when its PURGE line stands and the last check, which
// still listed the object, came before that line: verify then says so and
// exits 0; anything the trail does not explain is tamper (3).
TEST_F(IntegrityTest, VerifyCountsARemovalAsPurgedOnlyWhenTheTrailExplainsIt) {
  // The seconds value of the minute stamped on every trail line below; each case places its last
  // check relative to it.
  const std::uint64_t stamp = *parse_calendar_date("2030-01-01");
  const std::string run = "2030-01-01 00:00 UTC PURGE-RUN confirmed records_eligible=2\n";
  auto purge = [](const std::string& d) { return "2030-01-01 00:00 UTC PURGE digest=" + d + " class=brief\n"; };
  auto failed = [](const std::string& d, const char* e) {
    return "2030-01-01 00:00 UTC PURGE-FAILED digest=" + d + " error=" + e + "\n";
  };
  // "last check in the run's minute" sits 59 seconds after the stamp and still counts as before
  // the line, which has only minute resolution. "killed run, later check" sits an hour after it: a
  // check after the PURGE line still listed the object, so the line does not explain the removal.
  struct Case {
    const char* name;
    std::uint64_t last_check;  // when the manifest before verify was written
    bool both_removed;
    std::function<std::string(const std::string&, const std::string&)> log;  // of the two digests
    int status;
    std::vector<bool> marked;  // "(purged)" per removed path, in path order
    std::string account;       // the line under the findings, or none
  } cases[] = {
      {"purged after the last check", stamp - 86400, true,
       [&](auto a, auto b) { return run + purge(a) + purge(b); }, 0, {true, true},
       "all 2 removals are in purge-audit.log"},
      {"last check in the run's minute", stamp + 59, false, [&](auto a, auto) { return run + purge(a); }, 0, {true},
       "all 1 removals are in purge-audit.log"},
      {"deletion failed, then removed", stamp - 86400, false,
       [&](auto a, auto) { return run + purge(a) + failed(a, "Operation not permitted"); }, 3, {false}, ""},
      {"killed run, later check, then removed", stamp + 3600, false, [&](auto a, auto) { return run + purge(a); }, 3,
       {false}, ""},
      {"one of two purged", stamp - 86400, true, [&](auto a, auto) { return run + purge(a); }, 3, {true, false},
       "1 of 2 removals are in purge-audit.log"},
      {"no trail", stamp - 86400, false, [&](auto, auto) { return std::string(); }, 3, {false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so manifests and logs of earlier cases do not count.
    std::filesystem::remove_all(tmp_.path());
    ASSERT_TRUE(fs::create_dirs(config_.index_dir));
    // paths[1] is always removed and paths[2] only when both_removed, so gone has one or two
    // entries.
    std::vector<std::string> paths = {add_object("kept"), add_object("first gone"), add_object("second gone")};
    std::vector<std::string> gone = {paths[1]};
    if (c.both_removed) gone.push_back(paths[2]);
    // Sorted so the expected removed lines, and the marked flags, follow path order.
    std::sort(gone.begin(), gone.end());
    auto digest = [](const std::string& path) { return path.substr(path.size() - 66, 64); };
    // The manifest before verify still lists every object; its timestamp against the PURGE line's
    // minute decides the case.
    ASSERT_TRUE(write_integrity_manifest(config_.archive_dir, config_.manifest_dir, c.last_check));
    // The log takes the removed objects' digests, with an empty second one when only one object is
    // gone.
    std::string log = c.log(digest(gone[0]), gone.size() > 1 ? digest(gone[1]) : std::string());
    // An empty log writes no file at all, which is the no-trail case.
    if (!log.empty()) ASSERT_TRUE(fs::write_file(fs::join_path(config_.index_dir, "purge-audit.log"), log));
    for (const auto& p : gone) ASSERT_TRUE(fs::remove_file(p));
    Console out = verify(c.status);
    // On exit 0 the account line comes before the removed lines. On tamper the removed lines
    // follow the alert's last sentence, and any account line follows them.
    std::string want;
    for (size_t i = 0; i < gone.size(); ++i)
      want += "   removed " + gone[i].substr(config_.archive_dir.size() + 1) + (c.marked[i] ? " (purged)" : "") + "\n";
    if (c.status == 0)
      want = c.account + "\n" + want;
    else
      want = "`changed` is never legitimate.\n" + want + (c.account.empty() ? "" : c.account + "\n");
    EXPECT_TRUE(out.captured_out().ends_with(want)) << out.captured_out();
    // Only a tamper result writes the alert to the error stream.
    EXPECT_EQ(out.captured_err().empty(), c.status == 0) << out.captured_err();
  }
  // A trail that cannot be read explains nothing, and says why.
  std::filesystem::remove(fs::join_path(config_.index_dir, "purge-audit.log"));
  // A folder in the log's place cannot be read as a file.
  ASSERT_TRUE(fs::create_dirs(fs::join_path(config_.index_dir, "purge-audit.log")));
  add_object("new");
  // This verify records the new object in a manifest so that its removal below is seen.
  verify();
  // The same bytes give the same path, so this deletes the object just added.
  ASSERT_TRUE(fs::remove_file(add_object("new")));
  // The removal is tamper, and the output names the log path followed by the read error.
  Console out = verify(3);
  EXPECT_NE(out.captured_out().find("removals not weighed against purge-audit.log: " +
                                    fs::join_path(config_.index_dir, "purge-audit.log") + ": "),
            std::string::npos)
      << out.captured_out();
}

TEST_F(IntegrityTest, VerifyWithALostTopLineReportsBrokenChainAndNoIntegrityOk) {
  add_object("only record");
  verify();
  std::string text = *fs::read_file(manifest(1));
  size_t top = text.find("top ");
  text.erase(top, text.find('\n', top) + 1 - top);
  // Manifest #1 now has no top line, while its listed files still match the archive.
  ASSERT_TRUE(fs::write_file(manifest(1), text));
  // No file changed, yet the chain check fails on manifest #1 and the output ends without
  // integrity OK.
  Console c = verify(3);
  EXPECT_TRUE(c.captured_out().ends_with("changed=0 removed=0\nchain_ok=false\n!! CHAIN BROKEN: " + manifest(1) +
                                         " has no valid top line\n"))
      << c.captured_out();
  // A further verify reports the chain as ok and integrity OK again, so the break is reported
  // once.
  Console again = verify();
  EXPECT_TRUE(again.captured_out().ends_with("chain_ok=true\nintegrity OK (no changed/removed records since last "
                                             "check)\n"))
      << again.captured_out();
}

TEST_F(IntegrityTest, FailedPassesAreReportedAndVerifyExitsOne) {
  ASSERT_TRUE(fs::create_dirs(tmp_.path()));
  // A file where the manifest folder should be makes the pass fail before any manifest is written.
  ASSERT_TRUE(fs::write_file(config_.manifest_dir, "a file where the folder should be"));
  Console c = verify(1);
  // Only verify's first line reaches standard output; the failure goes to the error stream.
  EXPECT_EQ(c.captured_out(), checked_line());
  EXPECT_TRUE(c.captured_err().starts_with("verify failed: ")) << c.captured_err();
  EXPECT_TRUE(c.captured_err().ends_with(")\n")) << c.captured_err();  // the OS error text

  Console check = Console::capture();
  run_integrity_check(config_, check);
  auto lines = events(check.captured_err());
  ASSERT_EQ(lines.size(), 1u);
  // The scheduled check logs one event with the same text: "verify" (six characters) replaced by
  // "integrity check", and without the trailing newline.
  EXPECT_EQ(lines[0], c.captured_err().substr(0, c.captured_err().size() - 1).replace(0, 6, "integrity check"));
}

TEST_F(IntegrityTest, ScheduledCheckStampsOnlyCleanPassesAndSurvivesAFailingAuthority) {
  if (os::kWindows) GTEST_SKIP() << testpeer::kNoPeerOnWindows;
  testpeer::TsaPeer peer(tmp_.path());
  ASSERT_FALSE(peer.base_url().empty()) << peer.failure();
  struct Step {
    int add;                // objects added before the check
    bool remove;            // one object removed before the check
    // A path starting with '/' becomes a URL on the local peer; any other value is used as tsa_url
    // unchanged, so "  " leaves it blank.
    std::string tsa_path;   // "" leaves tsa_url blank
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const std::string m1 = manifest(1), m3 = manifest(3), m4 = manifest(4);
  // Step one stamps manifest #1. Step two has a blank tsa_url, so it neither stamps nor logs an
  // error. Step three removes an object and alerts, and is not stamped although a URL is set. Step
  // four gets a 500 from the authority, which is logged as non-fatal while the check still reports
  // ok.
  const Step steps[] = {
      {5, false, "/canned", {"integrity check #1 ok: files=5 added=5", "manifest #1 timestamped -> " + m1 + ".tsr"}, {}},
      {0, false, "  ", {"integrity check #2 ok: files=5 added=0"}, {}},
      {0, true, "/canned", {},
       {"INTEGRITY ALERT manifest #3: changed=0 removed=1 (reconcile removed vs purge-audit; changed=tamper)"}},
      {1, false, "/status500", {"integrity check #4 ok: files=5 added=1"},
       {"timestamp (non-fatal) failed: TSA HTTP error: HTTP/1.1 500 Internal Server Error (tsa_url " +
        peer.url("/status500") + ")"}},
  };
  std::vector<std::string> objects;
  // n numbers every record ever added, so each has distinct bytes and therefore its own digest and
  // path.
  int n = 0;
  for (const Step& s : steps) {
    for (int i = 0; i < s.add; ++i) objects.push_back(add_object("record " + std::to_string(n++)));
    std::string removed;
    if (s.remove) {
      // The last object added is the one removed, and it leaves the live list.
      removed = objects.back();
      ASSERT_TRUE(fs::remove_file(objects.back()));
      objects.pop_back();
    }
    config_.tsa_url = s.tsa_path.starts_with("/") ? peer.url(s.tsa_path) : s.tsa_path;
    std::vector<std::string> err = s.err;
    // The removal's own event follows the alert in the expected error lines.
    if (s.remove) err.push_back("manifest #3 removed " + removed.substr(config_.archive_dir.size() + 1));
    Console c = Console::capture();
    run_integrity_check(config_, c);
    EXPECT_EQ(events(c.captured_out()), s.out);
    EXPECT_EQ(events(c.captured_err()), err);
  }
  // Only #1 got a reply: #2 had no authority, #3 had an alert and #4's authority failed.
  EXPECT_TRUE(fs::exists(m1 + ".tsr"));
  EXPECT_FALSE(fs::exists(m3 + ".tsr"));
  EXPECT_FALSE(fs::exists(m4 + ".tsr"));
}

// Removals a purge accounts for raise no alert in the scheduled check; it says
// so, and, as the timestamp command, it stamps no manifest with removals.
TEST_F(IntegrityTest, ScheduledCheckSaysPurgedRemovalsAreAuditedAndRaisesNoAlert) {
  std::string gone = add_object("purged record");
  add_object("kept record");
  // Manifest #1, at timestamp 1, lists both objects well before the PURGE line's stamp, so the
  // removal is explained by the trail.
  ASSERT_TRUE(write_integrity_manifest(config_.archive_dir, config_.manifest_dir, 1));
  // The 64 digest characters before the ".m" suffix.
  const std::string d = gone.substr(gone.size() - 66, 64);
  ASSERT_TRUE(fs::create_dirs(config_.index_dir));
  ASSERT_TRUE(fs::write_file(fs::join_path(config_.index_dir, "purge-audit.log"),
                             "2030-01-01 00:00 UTC PURGE digest=" + d + " class=brief\n"));
  ASSERT_TRUE(fs::remove_file(gone));
  // Although tsa_url is set, manifest #2 has removals, so the check below gets no .tsr and writes
  // nothing to the error stream.
  config_.tsa_url = "http://127.0.0.1:9/";
  Console c = Console::capture();
  run_integrity_check(config_, c);
  EXPECT_EQ(events(c.captured_out()), (std::vector<std::string>{"manifest #2 all 1 removals are in purge-audit.log",
                                                                "integrity check #2 ok: files=1 added=0"}));
  EXPECT_EQ(c.captured_err(), "");
  EXPECT_FALSE(fs::exists(manifest(2) + ".tsr"));
}

// A broken chain alerts and is never stamped; the check after it is quiet and
// stamps again; a reply left by a deleted manifest is never replaced.
TEST_F(IntegrityTest, ScheduledCheckAlertsOnABrokenChainAndNeverStampsOverAReply) {
  if (os::kWindows) GTEST_SKIP() << testpeer::kNoPeerOnWindows;
  testpeer::TsaPeer peer(tmp_.path());
  ASSERT_FALSE(peer.base_url().empty()) << peer.failure();
  config_.tsa_url = peer.url("/canned");
  add_object("one");
  add_object("two");
  // Runs one scheduled check and returns its output and error event lines as a pair.
  auto check = [&] {
    Console c = Console::capture();
    run_integrity_check(config_, c);
    return std::pair{events(c.captured_out()), events(c.captured_err())};
  };
  using Lines = std::vector<std::string>;
  auto stamped = [&](std::uint64_t seq) {
    return "manifest #" + std::to_string(seq) + " timestamped -> " + manifest(seq) + ".tsr";
  };
  EXPECT_EQ(check(), std::pair(Lines{"integrity check #1 ok: files=2 added=2", stamped(1)}, Lines{}));

  // Appending a 0xFF byte makes manifest #1 invalid UTF-8, which the next check reports as a
  // broken chain.
  ASSERT_TRUE(fs::append_file(manifest(1), "\xFF"));
  EXPECT_EQ(check(), std::pair(Lines{}, Lines{"INTEGRITY ALERT manifest #2: broken chain: " + manifest(1) +
                                              " is not UTF-8 text"}));
  // The alerting manifest #2 gets no reply.
  EXPECT_FALSE(fs::exists(manifest(2) + ".tsr"));
  // The check after the alert is quiet and stamps #3.
  EXPECT_EQ(check(), std::pair(Lines{"integrity check #3 ok: files=2 added=0", stamped(3)}, Lines{}));

  std::string reply = *fs::read_file(manifest(3) + ".tsr");
  // Deleting manifest #3 leaves its reply with no manifest; check #4 alerts on that and leaves the
  // reply's bytes as they were.
  ASSERT_TRUE(fs::remove_file(manifest(3)));
  EXPECT_EQ(check(), std::pair(Lines{}, Lines{"INTEGRITY ALERT manifest #4: broken chain: " + manifest(3) +
                                              ".tsr has no manifest"}));
  EXPECT_EQ(*fs::read_file(manifest(3) + ".tsr"), reply);
  EXPECT_FALSE(fs::exists(manifest(4) + ".tsr"));
  EXPECT_EQ(check(), std::pair(Lines{"integrity check #5 ok: files=2 added=0", stamped(5)}, Lines{}));

  // A scheduled stamp never goes over a reply already there.
  std::string reply5 = *fs::read_file(manifest(5) + ".tsr");
  // NeverReplace fails with the OS error for the existing reply instead of writing over it.
  auto again = timestamp_manifest(config_.tsa_url, manifest(5), {}, ReplyWrite::NeverReplace);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, manifest(5) + ".tsr: File exists (os error 17)");
  EXPECT_EQ(*fs::read_file(manifest(5) + ".tsr"), reply5);

  // With no manifest left but a reply, `timestamp` writes one and refuses to stamp it.
  for (std::uint64_t seq = 1; seq <= 5; ++seq) (void)fs::remove_file(manifest(seq));
  Console t = Console::capture();
  // The command writes a new manifest, which would be #6, then refuses to stamp it because of the
  // orphaned reply, so #6 gets no .tsr.
  EXPECT_EQ(handle_timestamp_command(config_, {}, t), 1);
  EXPECT_EQ(t.captured_err(), "timestamp failed: broken chain: " + manifest(5) + ".tsr has no manifest\n");
  EXPECT_FALSE(fs::exists(manifest(6) + ".tsr"));
}

TEST_F(IntegrityTest, TimestampCommandWritesAFirstManifestStampsItOrFailsWithItsStatus) {
  if (os::kWindows) GTEST_SKIP() << testpeer::kNoPeerOnWindows;
  testpeer::TsaPeer peer(tmp_.path());
  ASSERT_FALSE(peer.base_url().empty()) << peer.failure();
  add_object("a record");

  // Empty and whitespace-only tsa_url both count as unset: exit 2, and no manifest folder is
  // created.
  for (const char* blank : {"", " \t "}) {
    config_.tsa_url = blank;
    Console c = Console::capture();
    EXPECT_EQ(handle_timestamp_command(config_, {}, c), 2);
    EXPECT_EQ(c.captured_err(),
              "no TSA configured \u2014 set tsa_url (e.g. http://timestamp.digicert.com) in keepd.cfg\n");
    EXPECT_FALSE(fs::exists(config_.manifest_dir));
  }

  // A 500 from the authority fails with exit 1, but manifest #1 is already written and stays.
  config_.tsa_url = peer.url("/status500");
  Console failed = Console::capture();
  EXPECT_EQ(handle_timestamp_command(config_, {}, failed), 1);
  EXPECT_EQ(failed.captured_err(),
            "timestamp failed: TSA HTTP error: HTTP/1.1 500 Internal Server Error (tsa_url " + config_.tsa_url + ")\n");
  EXPECT_TRUE(fs::exists(manifest(1)));

  // Stamping again uses the existing manifest and writes none.
  config_.tsa_url = peer.url("/canned");
  Console ok = Console::capture();
  // The extra argument is ignored. The existing manifest #1 is stamped, and the message gives the
  // reply size and the openssl commands for checking it.
  EXPECT_EQ(handle_timestamp_command(config_, {"ignored"}, ok), 0);
  std::string tsr = manifest(1) + ".tsr";
  EXPECT_EQ(ok.captured_out(), "timestamped " + manifest(1) + " -> " + tsr + " (5 bytes). Verify with: openssl ts -verify -data " +
                                   manifest(1) + " -in " + tsr +
                                   " -CAfile <the authority's CA certificate file>; show it with: openssl ts -reply -in " +
                                   tsr + " -text\n");
  EXPECT_EQ(list_manifests(config_.manifest_dir).size(), 1u);
}

// With a file where the manifest folder should be, no manifest can be written. timestamp still
// exits 0 and says so only on the error stream.
TEST_F(IntegrityTest, TimestampWithoutAnyWritableManifestSaysSo) {
  ASSERT_TRUE(fs::write_file(config_.manifest_dir, "not a folder"));
  config_.tsa_url = "http://127.0.0.1:9/";
  Console c = Console::capture();
  EXPECT_EQ(handle_timestamp_command(config_, {}, c), 0);
  EXPECT_EQ(c.captured_out(), "");
  EXPECT_EQ(c.captured_err(), "no manifest to timestamp\n");
}

TEST_F(IntegrityTest, EqualNumbersAreNeverStampedAndChainedLastListed) {
  if (os::kWindows) GTEST_SKIP() << testpeer::kNoPeerOnWindows;
  testpeer::TsaPeer peer(tmp_.path());
  ASSERT_FALSE(peer.base_url().empty()) << peer.failure();
  // An absent manifest folder has no latest manifest.
  EXPECT_EQ(find_latest_manifest(config_.manifest_dir), std::nullopt);
  ASSERT_TRUE(fs::create_dirs(config_.manifest_dir));
  // Two one-entry manifests, each with a correct top hash over its entry from genesis, so the only
  // fault between them is their shared number.
  const std::vector<ManifestEntry> ea{{"a.m", std::string(64, 'a')}}, eb{{"b.m", std::string(64, 'b')}};
  const std::string a = manifest_top_hash(kGenesis, ea), b = manifest_top_hash(kGenesis, eb);
  // "7.manifest" and "00000007.manifest" are two spellings of number 7.
  for (auto [name, top, entry] : {std::tuple{"7.manifest", a, ea[0]}, std::tuple{"00000007.manifest", b, eb[0]}}) {
    ASSERT_TRUE(fs::write_file(fs::join_path(config_.manifest_dir, name), "prev GENESIS\ntop " + top + "\nts 1\n" + entry.hash + " " + entry.rel_path +
                                          "\n"));
  }
  // 3.manifest numbers below 7. The other names must not win the latest-manifest choice, as the
  // check that follows shows by expecting one of the sevens.
  for (const char* name : {"3.manifest", "9.manifest.tsr", "12.manifest.tmp", "x.manifest", "13.MANIFEST"}) {
    ASSERT_TRUE(fs::write_file(fs::join_path(config_.manifest_dir, name), "prev GENESIS\n"));
  }
  // The listing order decides which seven comes first, so the test reads it instead of assuming
  // it.
  auto listing = fs::list_dir(config_.manifest_dir);
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> sevens;
  for (const auto& e : *listing) {
    if (e.name == "7.manifest" || e.name == "00000007.manifest") sevens.push_back(e.name);
  }
  ASSERT_EQ(sevens.size(), 2u);
  const std::string first = fs::join_path(config_.manifest_dir, sevens[0]);
  // The first listed of the two sevens is returned as latest.
  EXPECT_EQ(find_latest_manifest(config_.manifest_dir), first);

  // Either of the two may be the planted one: neither is stamped.
  config_.tsa_url = peer.url("/canned");
  Console c = Console::capture();
  // timestamp exits 1 and stamps neither seven.
  EXPECT_EQ(handle_timestamp_command(config_, {}, c), 1);
  EXPECT_TRUE(c.captured_err().starts_with("timestamp failed: broken chain: ")) << c.captured_err();
  EXPECT_NE(c.captured_err().find(" bear one number"), std::string::npos) << c.captured_err();
  EXPECT_FALSE(fs::exists(first + ".tsr"));
  EXPECT_FALSE(fs::exists(fs::join_path(config_.manifest_dir, sevens[1]) + ".tsr"));

  // Two manifests with one number and a reply above them: the chain is broken,
  // the pass still chains to the one listed last and numbers after it; the
  // reply's name alone moves no number.
  Console v = verify(3);
  // The manifest verify writes chains to the top of the seven listed last.
  std::string last_top = sevens[1] == "7.manifest" ? a : b;
  EXPECT_EQ(load_latest_manifest(config_.manifest_dir)->prev, last_top);
  // The new manifest is #8, one past 7: the reply named 9.manifest.tsr does not push it to 10.
  EXPECT_TRUE(fs::exists(manifest(8)));
  EXPECT_FALSE(fs::exists(manifest(10)));
  const std::string& out = v.captured_out();
  EXPECT_NE(out.find("!! CHAIN BROKEN: " + first + " and " + fs::join_path(config_.manifest_dir, sevens[1]) +
                     " bear one number; "),
            std::string::npos)
      << out;
  // The orphaned reply is reported after the shared-number finding in the same chain message.
  EXPECT_NE(out.find("; " + fs::join_path(config_.manifest_dir, "9.manifest.tsr") + " has no manifest\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("integrity OK"), std::string::npos) << out;
}

}  // namespace
}  // namespace pellor::keepd
