/*
 * Tests the service run loop: VerifySchedule decides when an integrity check is due, and
 * run_service starts two server threads through RunOptions::start_thread. It runs one check, then
 * for max_cycles cycles ingests spool files and checks when due. The fixture builds a fresh
 * installation per case and swaps start_thread for a recorder, so only the last test starts real
 * threads.
 */
#include "run_loop.h"

#include <gtest/gtest.h>

#include <sstream>

#include "event_lines.h"
#include "manifest.h"
#include "platform/fs.h"
#include "temp_folder.h"

namespace pellor::keepd {
namespace {

using testing::TempFolder;
using testing::events;

// Nanoseconds per second: intervals are given in seconds, start and now in nanoseconds.
constexpr std::uint64_t kSec = 1000000000ull;

TEST(VerifyScheduleTest, DueOnceTheWholeIntervalHasPassedSinceTheLastRestart) {
  struct Case {
    std::uint64_t interval;
    std::uint64_t start;
    std::uint64_t now;
    bool due;
  };
  // With interval 3600 and start 10 s, 3609 s is not due and 3610 s is. An interval of UINT64_MAX
  // seconds is never due, even at the largest clock value.
  const Case cases[] = {
      {0, 5 * kSec, 5 * kSec, true},
      {0, 5 * kSec, 4 * kSec, true},  // a clock read before the start counts as no time
      {3600, 0, 3599 * kSec + kSec - 1, false},
      {3600, 0, 3600 * kSec, true},
      {3600, 10 * kSec, 3609 * kSec, false},
      {3600, 10 * kSec, 3610 * kSec, true},
      {UINT64_MAX, 0, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    VerifySchedule s(c.interval, c.start);
    EXPECT_EQ(s.due(c.now), c.due) << c.interval << " " << c.start << " " << c.now;
  }
  VerifySchedule s(60, 0);
  ASSERT_TRUE(s.due(61 * kSec));
  // restart moves the start to 61 s, so the next check is due at 121 s, not 120 s.
  s.restart(61 * kSec);
  EXPECT_FALSE(s.due(120 * kSec));
  EXPECT_TRUE(s.due(121 * kSec));
}

// A spool record with the journal envelope headers; n makes each subject, and so each record,
// distinct.
std::string record(int n) {
  return "X-Journal-Envelope-From: a@example.org\r\nX-Journal-Envelope-To: b@example.org\r\n"
         "X-Journal-Recipient-Count: 1\r\nX-Journal-Captured: 1700000000\r\nSubject: n" +
         std::to_string(n) + "\r\n\r\nbody\r\n";
}

// Every line with the archived ones shortened to "archived".
std::vector<std::string> outline(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // Archived lines carry per-record details, so only their count and position are compared.
  for (const std::string& l : lines) out.push_back(l.starts_with("archived ") ? "archived" : l);
  return out;
}

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare("a"); }
  // A fresh installation in its own folder, with two records in the spool.
  void prepare(const std::string& sub) {
    started_.clear();
    // Each prefix is a separate installation, so cases share no spool, archive or manifests.
    config_.spool_dir = tmp_ / (sub + "/spool");
    config_.archive_dir = tmp_ / (sub + "/archive");
    config_.manifest_dir = tmp_ / (sub + "/integrity");
    config_.index_dir = tmp_ / (sub + "/index");
    config_.key_file = tmp_ / (sub + "/keys/archive.key");
    // A zero poll interval lets the cycles run without waiting.
    config_.poll_interval_secs = 0;
    ASSERT_TRUE(fs::create_dirs(config_.spool_dir));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(fs::write_file(fs::join_path(config_.spool_dir, std::to_string(i) + ".spool"), record(i)));
    }
    // The recorder keeps the archive_dir of the Config each thread receives, showing the thread
    // got the service's settings.
    options_.start_thread = [this](ThreadBody, Config copy) -> Status {
      started_.push_back(copy.archive_dir);
      return {};
    };
  }
  std::string start_line(bool encrypted) const {
    return std::string("keepd 1.0.0 run; spool=") + config_.spool_dir + " archive=" + config_.archive_dir +
           " encrypted=" + (encrypted ? "true" : "false") + " config=none: defaults";
  }

  TempFolder tmp_;
  Config config_;
  RunOptions options_;
  std::vector<std::string> started_;
};

TEST_F(RunLoopTest, StartsBothServersChecksOnceThenIngestsAndChecksOnSchedule) {
  struct Case {
    std::uint64_t verify_interval;
    bool encrypt;
    std::vector<std::string> out;
  };
  // With interval 0, a check runs before ingesting (files=0) and after each cycle: #2 sees the two
  // archived files, #3 adds none. With 3600, only the first check runs.
  const Case cases[] = {
      {0, false, {"integrity check #1 ok: files=0 added=0", "archived", "archived",
                  "integrity check #2 ok: files=2 added=2", "integrity check #3 ok: files=2 added=0"}},
      {3600, true, {"integrity check #1 ok: files=0 added=0", "archived", "archived"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    prepare("case" + std::to_string(n++));
    config_.verify_interval_secs = c.verify_interval;
    config_.encrypt = c.encrypt;
    options_.max_cycles = 2;
    Console console = Console::capture();
    EXPECT_EQ(run_service(config_, console, options_), 0);
    std::vector<std::string> expected = c.out;
    expected.insert(expected.begin(), start_line(c.encrypt));
    EXPECT_EQ(outline(events(console.captured_out())), expected);
    EXPECT_EQ(console.captured_err(), "");
    // Both server threads were started, each with the same archive folder.
    EXPECT_EQ(started_, (std::vector<std::string>{config_.archive_dir, config_.archive_dir}));
  }
}

TEST_F(RunLoopTest, AServerThreadThatCannotStartEndsRunBeforeAnyCheck) {
  options_.start_thread = [this](ThreadBody, Config) -> Status {
    started_.push_back("attempt");
    // The second start fails, naming the web UI thread in the error.
    if (started_.size() == 2) return fail(ErrorKind::Other, "Resource temporarily unavailable");
    return {};
  };
  options_.max_cycles = 1;
  Console console = Console::capture();
  EXPECT_EQ(run_service(config_, console, options_), 1);
  EXPECT_EQ(console.captured_err(), "run failed: cannot start the web UI thread: Resource temporarily unavailable\n");
  // Only the start line is printed; no integrity check ran and no manifest exists.
  EXPECT_EQ(events(console.captured_out()), std::vector<std::string>{start_line(false)});
  EXPECT_TRUE(list_manifests(config_.manifest_dir).empty());
  // The spool record is still there, so no ingest ran.
  EXPECT_TRUE(fs::exists(fs::join_path(config_.spool_dir, "0.spool")));
}

TEST_F(RunLoopTest, RealThreadsStartDetached) {
  // The real starter detaches its threads, so run_service returns after one cycle without joining
  // them.
  options_.start_thread = start_detached_thread;
  options_.max_cycles = 1;
  Console console = Console::capture();
  EXPECT_EQ(run_service(config_, console, options_), 0);
  EXPECT_EQ(console.captured_err(), "");
}

}  // namespace
}  // namespace pellor::keepd
