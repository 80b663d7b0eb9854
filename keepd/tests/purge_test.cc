#include "purge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/os.h"
#include "store.h"
#include "platform/target.h"

namespace pellor::keepd {
namespace {

// A folder where a file should be, in the system's words (Windows refuses the open).
std::string folder_error() { return os::kWindows ? os::os_error(5).text : "Is a directory (os error 21)"; }


using C = RetentionClass;

std::uint64_t at(const char* date, std::uint64_t secs = 0) { return *parse_calendar_date(date) + secs; }

TEST(PurgeDateTest, EarliestDeletionRunsFromTheEndOfTheCaptureYear) {
  struct Case {
    std::uint64_t captured;
    C c;
    std::uint64_t expected;
  } cases[] = {
      {at("2026-12-31", 86399), C::Brief, at("2033-01-01")},
      {at("2026-01-01"), C::Brief, at("2033-01-01")},
      {at("2027-01-01"), C::Brief, at("2034-01-01")},
      {at("2026-05-10"), C::Beleg, at("2035-01-01")},
      {at("2026-05-10"), C::Buch, at("2037-01-01")},
      {0, C::Brief, at("1977-01-01")},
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
    root_ = (dir_ / "archive").string();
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
  std::string object(const std::string& digest) { return object_path(root_, digest).value(); }
  // The audit text with each line's run stamp ("YYYY-MM-DD HH:MM UTC ") cut off.
  std::string audit_without_stamps() {
    std::istringstream in(read(sidecar_.audit_path));
    std::string line, out;
    while (std::getline(in, line)) out += line.substr(21) + "\n";
    return out;
  }

  std::filesystem::path dir_;
  RetentionSidecar sidecar_;
  std::string root_;
};

TEST_F(PurgeTest, CandidatesAndSummaries) {
  write(sidecar_.class_path, "aaaa2\tbuch\n");
  write(sidecar_.holds_path, "ADD\tH\taaaa3\t1\tq\nADD\tH2\taaaa4\t1\tq\nREL\tH2\t2\n");
  std::vector<RetentionRecord> records = {
      {"aaaa1", "", at("2026-06-01")},         // brief: 2033-01-01
      {"aaaa2", "brief", at("2020-06-01")},    // override buch: 2031-01-01
      {"aaaa3", "", at("2025-06-01")},         // held, 2032-01-01
      {"aaaa4", "beleg", at("2024-01-01")},    // released hold, 2033-01-01
      {"aaaa5", "buch", at("2026-06-01")},     // 2037: not yet
      {"aaaa6", "", 0},                        // 1977-01-01
  };
  auto c = list_purge_candidates(sidecar_, records, at("2033-01-01"));
  ASSERT_EQ(c.size(), 5u);
  std::vector<std::string> order;
  for (const auto& p : c) order.push_back(p.digest);
  EXPECT_EQ(order, (std::vector<std::string>{"aaaa6", "aaaa2", "aaaa3", "aaaa1", "aaaa4"}));
  EXPECT_EQ(c[1].retention_class, C::Buch);
  EXPECT_TRUE(c[2].held);
  EXPECT_FALSE(c[4].held);
  EXPECT_EQ(c[4].earliest_deletion, at("2033-01-01"));
  EXPECT_EQ(list_purge_candidates(sidecar_, records, at("2033-01-01") - 1).size(), 3u);

  auto rows = summarize_retention_classes(sidecar_, records, at("2033-01-01"));
  EXPECT_EQ(rows[0].retention_class, C::Brief);
  EXPECT_EQ(rows[0].archived, 3u);
  EXPECT_EQ(rows[0].eligible, 2u);  // the held one is not eligible
  EXPECT_EQ(rows[1].archived, 1u);
  EXPECT_EQ(rows[1].eligible, 1u);
  EXPECT_EQ(rows[2].archived, 2u);
  EXPECT_EQ(rows[2].eligible, 1u);

  EXPECT_EQ(format_retention_report(sidecar_, records, at("2033-01-01", 3600)),
            "retention report (as of 2033-01-01)\n"
            "  class   period   archived   purge-eligible\n"
            "  brief    6y             3                2\n"
            "  beleg    8y             1                1\n"
            "  buch    10y             2                1\n"
            "  total                   6                4\n"
            "legal holds: 1 active\n");
  EXPECT_EQ(format_retention_report(sidecar_, {}, 0),
            "retention report (as of 1970-01-01)\n"
            "  class   period   archived   purge-eligible\n"
            "  brief    6y             0                0\n"
            "  beleg    8y             0                0\n"
            "  buch    10y             0                0\n"
            "  total                   0                0\n"
            "legal holds: 1 active\n");
}

TEST_F(PurgeTest, PurgeDeletesAuditsAndSparesHeldRecords) {
  write(sidecar_.holds_path, "ADD\tH\tbbbb2\t1\tq\n");
  std::vector<RetentionRecord> records = {
      {"bbbb1", "", at("2020-03-04")}, {"bbbb2", "", at("2020-01-01")},  // held
      {"bbbb3", "buch", at("2020-01-01")},                               // not expired
      {"bbbb4", "", at("2019-01-01")},                                   // object already gone
      {"bbbb1", "", at("2020-03-04")},                                   // listed twice
  };
  for (const char* d : {"bbbb1", "bbbb2", "bbbb3"}) write(object(d), "x");
  auto purged = purge_expired_records(sidecar_, root_, records, at("2028-01-01"));
  ASSERT_TRUE(purged) << purged.error().text;
  EXPECT_EQ(*purged, (std::vector<std::string>{"bbbb4", "bbbb1", "bbbb1"}));
  EXPECT_FALSE(std::filesystem::exists(object("bbbb1")));
  EXPECT_TRUE(std::filesystem::exists(object("bbbb2")));
  EXPECT_TRUE(std::filesystem::exists(object("bbbb3")));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(object("bbbb1")).parent_path()));
  EXPECT_EQ(audit_without_stamps(),
            "PURGE-RUN confirmed records_eligible=3\n"
            "PURGE digest=bbbb4 class=brief captured=2019-01-01 earliest_deletion=2026-01-01\n"
            "PURGE digest=bbbb1 class=brief captured=2020-03-04 earliest_deletion=2027-01-01\n"
            "PURGE digest=bbbb1 class=brief captured=2020-03-04 earliest_deletion=2027-01-01\n");
  // One stamp for the whole run, taken from the clock.
  std::string audit = read(sidecar_.audit_path);
  EXPECT_TRUE(std::regex_match(audit.substr(0, 21), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC ")));
  for (size_t pos = 0; pos < audit.size(); pos = audit.find('\n', pos) + 1)
    EXPECT_EQ(audit.substr(pos, 21), audit.substr(0, 21));

  // A run with nothing due writes its run line only.
  auto none = purge_expired_records(sidecar_, root_, {}, at("2028-01-01"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(audit_without_stamps().ends_with("\nPURGE-RUN confirmed records_eligible=0\n"));
}

TEST_F(PurgeTest, FailuresStopTheRunAndKeepTheTrail) {
  std::vector<RetentionRecord> records = {
      {"cccc1", "", at("2019-01-01")}, {"cccc2", "", at("2020-01-01")}, {"cccc3", "", at("2021-01-01")}};
  write(object("cccc1"), "x");
  write(object("cccc2") + "/inside", "x");  // a folder where the object should be: deletion fails
  write(object("cccc3"), "x");
  auto r = purge_expired_records(sidecar_, root_, records, at("2030-01-01"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, folder_error());
  EXPECT_FALSE(std::filesystem::exists(object("cccc1")));
  EXPECT_TRUE(std::filesystem::exists(object("cccc3")));
  // Every deletion that happened is audited; the failed one has its line too.
  EXPECT_EQ(audit_without_stamps(),
            "PURGE-RUN confirmed records_eligible=3\n"
            "PURGE digest=cccc1 class=brief captured=2019-01-01 earliest_deletion=2026-01-01\n"
            "PURGE digest=cccc2 class=brief captured=2020-01-01 earliest_deletion=2027-01-01\n");

  // A digest that names no object path ends the run before anything of it is written.
  std::filesystem::remove(sidecar_.audit_path);
  auto bad = purge_expired_records(sidecar_, root_, {{"c", "", 0}, {"cccc3", "", 0}}, at("2030-01-01"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(audit_without_stamps(), "PURGE-RUN confirmed records_eligible=2\n");
  EXPECT_TRUE(std::filesystem::exists(object("cccc3")));

  // Without the run line nothing is deleted.
  std::filesystem::remove(sidecar_.audit_path);
  std::filesystem::create_directories(sidecar_.audit_path);
  ASSERT_FALSE(purge_expired_records(sidecar_, root_, records, at("2030-01-01")));
  EXPECT_TRUE(std::filesystem::exists(object("cccc3")));
}

}  // namespace
}  // namespace pellor::keepd
