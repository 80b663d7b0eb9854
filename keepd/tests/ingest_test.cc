#include "ingest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "cipher.h"
#include "core_testing.h"
#include "event_lines.h"
#include "fault_env.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "search.h"
#include "sha256.h"
#include "spool.h"
#include "temp_folder.h"
#include "platform/target.h"
#include "platform/os.h"

namespace pellor::keepd {
namespace {

// A folder where one of the service's own files should be.
std::string folder_error(const std::string& path) { return path + ": a folder, not a regular file"; }


using testing::TempFolder;
using testing::events;

std::string record(int captured, const std::string& subject) {
  return "X-Journal-Envelope-From: a@example.org\r\nX-Journal-Envelope-To: b@example.org\r\n"
         "X-Journal-Recipient-Count: 1\r\nX-Journal-Captured: " +
         std::to_string(captured) + "\r\nSubject: " + subject + "\r\n\r\nQuarterly numbers attached\r\n";
}

std::string rel_path(const std::string& bytes) {
  std::string d = sha256_hex(bytes);
  return d.substr(0, 2) + "/" + d.substr(2, 2) + "/" + d + ".m";
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spool_ = tmp_ / "spool";
    EXPECT_TRUE(fs::create_dirs(spool_));
    store_.root = tmp_ / "archive";
    Console quiet = Console::capture();
    index_ = open_index(tmp_ / "index", quiet);
  }

  std::string spool(const std::string& name, const std::string& bytes) {
    std::string path = fs::join_path(spool_, name);
    EXPECT_TRUE(fs::write_file(path, bytes));
    return path;
  }

  IngestCounts pass() {
    console_ = Console::capture();
    return ingest_spool_pass(spool_, store_, index_, console_);
  }

  static void expect_counts(const IngestCounts& c, std::uint32_t archived, std::uint32_t duplicate,
                            std::uint32_t errors) {
    EXPECT_EQ(c.archived, archived);
    EXPECT_EQ(c.duplicate, duplicate);
    EXPECT_EQ(c.errors, errors);
  }

  TempFolder tmp_;
  std::string spool_;
  ObjectStore store_;
  IndexFiles index_;
  Console console_ = Console::capture();
};

TEST_F(IngestTest, EmptyOrMissingSpoolDoesNothing) {
  expect_counts(pass(), 0, 0, 0);
  spool_ = tmp_ / "missing";
  expect_counts(pass(), 0, 0, 0);
  EXPECT_EQ(console_.captured_out(), "");
}

TEST_F(IngestTest, ArchivesInSpoolOrderAndDeletesOnlyWhatIsSafe) {
  const std::string a = record(100, "Invoice");
  const std::string b = record(101, "Invoice");  // differs only in the capture time
  spool("0003.spool", a);
  spool("0001.spool", a);
  spool("0002.spool", b);
  spool("0000.spool.tmp", "half-written");
  ASSERT_TRUE(fs::create_dirs(spool_ + "/0004.spool"));

  // A folder is no record: left where it is, said and counted.
  expect_counts(pass(), 2, 1, 1);
  EXPECT_EQ(events(console_.captured_out()), (std::vector<std::string>{
                                  "archived " + rel_path(a),
                                  "archived " + rel_path(b),
                                  "duplicate " + rel_path(a),
                                  "not a regular file, left in the spool: " + fs::join_path(spool_, "0004.spool"),
                              }));
  auto left = fs::list_dir(spool_).value();
  std::set<std::string> names;
  for (const auto& e : left) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"0000.spool.tmp", "0004.spool"}));

  EXPECT_EQ(fs::read_file(store_.root + "/" + rel_path(a)).value(), a);
  EXPECT_EQ(fs::read_file(index_.catalog).value(),
            format_catalog_line(sha256_hex(a), parse_message_meta(a)) +
                format_catalog_line(sha256_hex(b), parse_message_meta(b)));
  EXPECT_EQ(fs::read_file(index_.fulltext).value(),
            format_fulltext_line(sha256_hex(a), tokenize_fulltext(a)) +
                format_fulltext_line(sha256_hex(b), tokenize_fulltext(b)));

  // The folder entry stays, said only once and counted at every pass.
  expect_counts(pass(), 0, 0, 1);
  EXPECT_EQ(console_.captured_out(), "");
  EXPECT_TRUE(fs::is_dir(spool_ + "/0004.spool"));
}

// A power cut once a pass is over: every record whose spool file is gone is in
// both index files, also when the spool folder's removals reached the disk (the
// next flush of that folder by keepcap takes them there).
TEST_F(IngestTest, APowerCutAfterAPassKeepsTheIndexLinesOfEveryRecordItRemoved) {
  using ::pellor::testing::FaultEnv;
  const std::string a = record(1700000000, "one"), b = record(1700000001, "two");
  for (bool spool_flushed : {false, true}) {
    SCOPED_TRACE(spool_flushed ? "spool folder flushed after the pass" : "spool folder not flushed");
    std::filesystem::remove_all(tmp_.path());
    SetUp();
    FaultEnv env;
    store_.env = &env;
    spool("a.spool", a);
    spool("b.spool", b);
    ASSERT_TRUE(env.sync_dir(spool_));
    expect_counts(pass(), 2, 0, 0);
    if (spool_flushed) {
      ASSERT_TRUE(env.sync_dir(spool_));
    }
    env.crash_at(FaultEnv::kAll, 1);
    EXPECT_FALSE(env.sync_dir(spool_));
    ASSERT_TRUE(env.recover());
    std::set<std::string> listed;
    auto catalog = load_catalog(index_.catalog);
    ASSERT_TRUE(catalog) << catalog.error().text;
    for (const auto& r : *catalog) listed.insert(r.digest);
    std::set<std::string> spooled;
    for (const auto& name : {"a.spool", "b.spool"})
      if (fs::exists(fs::join_path(spool_, name))) spooled.insert(name);
    EXPECT_EQ(listed, (std::set<std::string>{sha256_hex(a), sha256_hex(b)})) << "spool: " << spooled.size();
    auto fulltext = fs::read_file(index_.fulltext);
    ASSERT_TRUE(fulltext);
    EXPECT_EQ(std::count(fulltext->begin(), fulltext->end(), '\n'), 2);
    if (spool_flushed) {
      EXPECT_TRUE(spooled.empty());
    }
    // Searchable at once, without a rebuild.
    auto hits = search_index(index_, "subject:two", kNoSearchLimit);
    ASSERT_TRUE(hits) << hits.error().text;
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].digest, sha256_hex(b));
  }
  store_.env = nullptr;
}

TEST_F(IngestTest, UnwritableArchiveKeepsRecordsForTheNextPass) {
  ASSERT_TRUE(fs::write_file(store_.root, "a file where the archive folder belongs"));
  spool("1.spool", record(1, "one"));
  spool("2.spool", record(2, "two"));
  expect_counts(pass(), 0, 0, 2);
  for (const auto& line : events(console_.captured_out())) EXPECT_EQ(line.rfind("archive-error (kept in spool): ", 0), 0u) << line;
  EXPECT_EQ(fs::list_dir(spool_).value().size(), 2u);
  EXPECT_FALSE(fs::exists(index_.catalog));

  ASSERT_TRUE(fs::remove_file(store_.root));
  expect_counts(pass(), 2, 0, 0);
  EXPECT_EQ(fs::list_dir(spool_).value().size(), 0u);
  EXPECT_EQ(count_catalog_entries(index_.catalog), 2u);
}

TEST_F(IngestTest, IndexFailureArchivesAndKeepsTheSpoolFileUntilTheLinesAreIn) {
  ASSERT_TRUE(fs::create_dirs(index_.catalog));  // a folder in place of catalog.tsv
  const std::string a = record(5, "unindexed");
  spool("1.spool", a);
  expect_counts(pass(), 1, 0, 0);
  EXPECT_EQ(events(console_.captured_out()), (std::vector<std::string>{
                                  "archived " + rel_path(a),
                                  "index-append-error (archive ok): " + folder_error(index_.catalog),
                              }));
  EXPECT_TRUE(fs::exists(store_.root + "/" + rel_path(a)));
  // The spool file is what reminds the next pass of the missing lines.
  EXPECT_TRUE(fs::exists(spool_ + "/1.spool"));
  EXPECT_FALSE(fs::exists(index_.fulltext));  // stopped at the first failed append

  ASSERT_TRUE(std::filesystem::remove(index_.catalog));
  expect_counts(pass(), 0, 1, 0);
  EXPECT_EQ(events(console_.captured_out()), (std::vector<std::string>{"duplicate " + rel_path(a)}));
  EXPECT_FALSE(fs::exists(spool_ + "/1.spool"));
  auto catalog = load_catalog(index_.catalog).value();
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].subject, "unindexed");
  EXPECT_EQ(fs::read_file(index_.fulltext).value(), format_fulltext_line(sha256_hex(a), tokenize_fulltext(a)));
}

TEST_F(IngestTest, EncryptedObjectsWithPlainIndexLines) {
  unsigned char raw[kArchiveKeySize] = {1, 2, 3};
  store_.cipher = std::make_unique<ArchiveCipher>(ArchiveKey(raw));
  const std::string a = record(77, "Sealed subject");
  spool("1.spool", a);
  expect_counts(pass(), 1, 0, 0);
  std::string object = fs::read_file(store_.root + "/" + rel_path(a)).value();
  EXPECT_EQ(object.substr(0, 4), "QVE1");
  EXPECT_EQ(object.size(), a.size() + 44);
  EXPECT_EQ(read_object(store_, sha256_hex(a)).value(), a);
  auto catalog = load_catalog(index_.catalog).value();
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].subject, "Sealed subject");
  EXPECT_EQ(catalog[0].captured, 77u);
  EXPECT_NE(fs::read_file(index_.fulltext).value().find("quarterly"), std::string::npos);
}

// A pass stopped between the object and its lines (or between the two lines) leaves
// the spool file; the next pass adds exactly the lines the index lacks.
TEST_F(IngestTest, ObjectAlreadyStoredGetsOnlyTheMissingLines) {
  const std::string a = record(7, "interrupted");
  const std::string d = sha256_hex(a);
  MessageMeta meta = parse_message_meta(a);
  meta.digest = d;
  const std::string catalog_line = format_catalog_line(d, meta);
  const std::string fulltext_line = format_fulltext_line(d, tokenize_fulltext(a));
  const std::string other = format_catalog_line(std::string(64, 'e'), meta);
  struct Case {
    const char* name;
    std::string catalog_before;
    std::string fulltext_before;
  } cases[] = {
      {"no lines", "", ""},
      {"catalog line only", other + catalog_line, ""},
      {"both lines", catalog_line, fulltext_line},
      // A line cut by a kill does not count as the record's line.
      {"cut catalog line", other + catalog_line.substr(0, catalog_line.size() - 3), ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(store_.root);
    ASSERT_TRUE(store_object(store_, d, a)) << c.name;
    ASSERT_TRUE(fs::write_file(index_.catalog, c.catalog_before)) << c.name;
    ASSERT_TRUE(fs::write_file(index_.fulltext, c.fulltext_before)) << c.name;
    spool("1.spool", a);
    expect_counts(pass(), 0, 1, 0);
    EXPECT_FALSE(fs::exists(spool_ + "/1.spool")) << c.name;
    std::string catalog = fs::read_file(index_.catalog).value();
    EXPECT_EQ(catalog.size() - catalog.find(catalog_line), catalog_line.size()) << c.name;
    EXPECT_EQ(catalog.find(catalog_line), catalog.rfind(catalog_line)) << c.name;
    EXPECT_EQ(fs::read_file(index_.fulltext).value(), fulltext_line) << c.name;
  }
}

TEST_F(IngestTest, SpoolLinksAreLeftAloneAndSaidOnce) {
  if (os::kWindows) GTEST_SKIP() << "symbolic links: Windows gives them only with a privilege, Wine not at all";
  // Through a link the spool's owner could have a file it may not read archived.
  ASSERT_TRUE(fs::write_file(tmp_ / "secret", "not for the archive"));
  std::filesystem::create_symlink(tmp_ / "secret", spool_ + "/0001.spool");
  std::filesystem::create_symlink(tmp_ / "gone", spool_ + "/0003.spool");
  const std::string a = record(9, "kept");
  spool("0002.spool", a);
  expect_counts(pass(), 1, 0, 2);
  EXPECT_EQ(events(console_.captured_out()),
            (std::vector<std::string>{"not a regular file, left in the spool: " + fs::join_path(spool_, "0001.spool"),
                                      "archived " + rel_path(a),
                                      "not a regular file, left in the spool: " + fs::join_path(spool_, "0003.spool")}));
  // Said once, counted at every pass, as the pending count of status has them.
  expect_counts(pass(), 0, 0, 2);
  EXPECT_EQ(console_.captured_out(), "");
  EXPECT_EQ(count_spool_files(spool_), 2u);
  EXPECT_TRUE(fs::name_exists(spool_ + "/0001.spool"));
  EXPECT_EQ(fs::read_file(tmp_ / "secret").value(), "not for the archive");
}

TEST_F(IngestTest, AnIndexLockHeldElsewhereEndsThePassWithOneLineAndKeepsTheRecords) {
  for (int i = 0; i < 3; ++i) spool(std::to_string(i) + ".spool", record(2000 + i, "waiting"));
  index_.lock_wait_millis = 100;
  // The lock, or the queue in front of it: the line names the one held.
  for (const std::string& file : {index_lock_path(index_), index_lock_path(index_) + ".queue"}) {
    auto held = os::try_lock_file_exclusive(file);
    ASSERT_TRUE(held && *held);
    expect_counts(pass(), 0, 0, 1);
    EXPECT_EQ(events(console_.captured_out()),
              (std::vector<std::string>{"index-lock-error (kept in spool, pass ends): " + file +
                                        ": held by another process (waited 0 s)"}));
    EXPECT_EQ(fs::list_dir(spool_).value().size(), 3u);
    EXPECT_TRUE(collect_object_files(store_.root).empty());
  }
  // One that cannot be opened is named too.
  {
    const std::string queue = index_lock_path(index_) + ".queue";
    ASSERT_TRUE(fs::remove_file(queue));
    ASSERT_TRUE(fs::create_dirs(queue));
    expect_counts(pass(), 0, 0, 1);
    auto lines = events(console_.captured_out());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("index-lock-error (kept in spool, pass ends): " + queue + ": ")) << lines[0];
    std::filesystem::remove(queue);
  }
  // Let go: the next pass takes them all.
  expect_counts(pass(), 3, 0, 0);
  EXPECT_EQ(fs::list_dir(spool_).value().size(), 0u);
  EXPECT_EQ(count_catalog_entries(index_.catalog), 3u);
}

TEST_F(IngestTest, RebuildsRunningAlongsideLoseAndDoubleNothing) {
  constexpr int kRecords = 80;
  // Well above one rebuild on a machine busy with other work, where one has taken over 20 s
  // under Wine. A pass kept out by rebuilds that take the lock again at once would still wait
  // it out for nearly every record and so run into the test's time limit.
  index_.lock_wait_millis = 120000;
  for (int i = 0; i < kRecords; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.spool", i);
    spool(name, record(1000 + i, "r"));
  }
  std::atomic<bool> done{false};
  std::thread rebuilder([&] {
    // No pause between rebuilds: each takes the lock again as soon as it lets go.
    while (!done) EXPECT_TRUE(rebuild_index(index_, store_));
  });
  IngestCounts counts = pass();
  done = true;
  rebuilder.join();
  expect_counts(counts, kRecords, 0, 0);
  EXPECT_EQ(console_.captured_err(), "");

  std::vector<std::string> objects = collect_object_files(store_.root);
  ASSERT_EQ(objects.size(), static_cast<size_t>(kRecords));
  auto catalog = load_catalog(index_.catalog).value();
  std::multiset<std::string> digests;
  for (const auto& r : catalog) digests.insert(r.digest);
  EXPECT_EQ(catalog.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(std::set<std::string>(digests.begin(), digests.end()).size(), static_cast<size_t>(kRecords));
}

}  // namespace
}  // namespace pellor::keepd
