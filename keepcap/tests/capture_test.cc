/*
 * Checks capture against an independently built expected record: the provenance lines from the
 * parsed envelope, then the queue bytes from the body offset on. A fixture gives each test a fresh
 * root holding a queue folder, while the spool folder is left for the capture to make. TearDown
 * only removes files, so a test can also call it to reset between cases. The tests cover record
 * layout, spool names, queue path joining per platform, distinct names for repeated captures,
 * streaming across block edges, and failure texts that spool nothing. Through a fault-injecting
 * environment they also cover how failed flushes of the spool folder and its parent are treated.
 */
#include "capture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <span>
#include <string>

#include "meta.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "platform/target.h"
#include "fault_env.h"

namespace pellor {
namespace {

// The record a capture must write: the provenance lines, then the message
// behind the envelope.
std::string build_spool_record(const Envelope& envelope, std::string_view queue_bytes,
                               std::string_view case_id, std::uint64_t captured_unix_seconds) {
  // When the body offset lies beyond the bytes, the record is just the provenance lines.
  std::string out = provenance_lines(envelope, case_id, captured_unix_seconds);
  if (envelope.body_offset <= queue_bytes.size()) out += queue_bytes.substr(envelope.body_offset);
  return out;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and monotonic nanoseconds keep this root apart from other runs that share the
    // temp directory.
    root_ = fs::join_path(::testing::TempDir(), "keepcap-capture-" + std::to_string(os::process_id()) + "-" +
                                                    std::to_string(os::monotonic_nanos()));
    ASSERT_TRUE(fs::create_dirs(root_));
    settings_.base_dir = fs::join_path(root_, "queue");
    // Only the queue folder is created here; the spool folder is left to the capture, so
    // FailuresNameTheCauseAndSpoolNothing can check that no failure created it.
    settings_.spool_dir = fs::join_path(root_, "spool");
    ASSERT_TRUE(fs::create_dirs(settings_.base_dir));
  }
  // Empties both folders but keeps them, so StreamsMessagesLargerThanABlock can call it between
  // cases and expect exactly one record each time.
  void TearDown() override {
    for (const auto& dir : {settings_.spool_dir, settings_.base_dir}) {
      if (auto entries = fs::list_dir(dir))
        for (const auto& e : *entries) (void)fs::remove_file(fs::join_path(dir, e.name));
    }
  }
  void write_queue(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(fs::write_file(fs::join_path(settings_.base_dir, name), bytes));
  }
  std::vector<std::string> spool_files() {
    std::vector<std::string> names;
    // A missing spool folder gives an empty list, since the failed listing adds nothing.
    if (auto entries = fs::list_dir(settings_.spool_dir))
      for (const auto& e : *entries) names.push_back(e.name);
    return names;
  }

  std::string root_;
  FilterSettings settings_;
  SpoolState spool_;
};

TEST_F(CaptureTest, BuildsProvenanceLinesThenTheMessage) {
  // P gives the sender, each R a recipient, and a blank line ends the envelope; the trailing 0xff
  // byte must come through unchanged, so the body is copied as bytes.
  const std::string queue = "P <s@x.org>\r\nR <a@x.org>\r\nR <b@x.org>\r\n\r\nFrom: f@x.org\r\n\r\nbody\xff";
  const Envelope env = parse_envelope(queue);
  // With an empty case id no X-Journal-Case line appears, and captured time 17 is written as the
  // plain number.
  EXPECT_EQ(build_spool_record(env, queue, "", 17),
            "X-Journal-Envelope-From: s@x.org\r\nX-Journal-Envelope-To: a@x.org, b@x.org\r\n"
            "X-Journal-Recipient-Count: 2\r\nX-Journal-Captured: 17\r\nFrom: f@x.org\r\n\r\nbody\xff");
  // Without a sender the From line reads <>, and a non-empty case id adds X-Journal-Case between
  // the recipient count and the captured time.
  Envelope no_sender = env;
  no_sender.sender.reset();
  no_sender.recipients = {"a@x.org"};
  EXPECT_EQ(build_spool_record(no_sender, queue, "CASE-1", 0),
            "X-Journal-Envelope-From: <>\r\nX-Journal-Envelope-To: a@x.org\r\nX-Journal-Recipient-Count: 1\r\n"
            "X-Journal-Case: CASE-1\r\nX-Journal-Captured: 0\r\nFrom: f@x.org\r\n\r\nbody\xff");
}

TEST_F(CaptureTest, NamesAndPaths) {
  // The first value is written as 32 zero-padded hex digits, then the other two in decimal:
  // 0x17a3b2c4d5e6f708 becomes sixteen zeros and its own sixteen digits, followed by -77-0.
  EXPECT_EQ(spool_file_name(0x17a3b2c4d5e6f708ull, 77, 0), "000000000000000017a3b2c4d5e6f708-77-0.spool");
  EXPECT_EQ(spool_file_name(0, 1, 12), "00000000000000000000000000000000-1-12.spool");
  struct Case {
    std::string base, path, want;
  };
  // On POSIX an absolute path replaces the base, an empty path leaves the base with a trailing
  // separator, and a backslash is an ordinary character.
  const Case posix[] = {
      {"/var/mailserver", "Queue/Inbound/a.msg", "/var/mailserver/Queue/Inbound/a.msg"},
      {"/var/mailserver/", "a.msg", "/var/mailserver/a.msg"},
      {"/var/mailserver", "/srv/q/a.msg", "/srv/q/a.msg"},
      {"/var/mailserver", "", "/var/mailserver/"},
      {"", "a.msg", "a.msg"},
      {"/var/mailserver", "Queue\\a.msg", "/var/mailserver/Queue\\a.msg"},
  };
  // Drive letters, shares and both separators.
  const Case windows[] = {
      {"C:\\MailServer", "Queue/Inbound/a.msg", "C:\\MailServer\\Queue/Inbound/a.msg"},
      {"C:\\MailServer\\", "a.msg", "C:\\MailServer\\a.msg"},
      {"C:\\MailServer", "D:\\q\\a.msg", "D:\\q\\a.msg"},
      {"C:\\MailServer", "\\\\nas\\q\\a.msg", "\\\\nas\\q\\a.msg"},
      {"C:\\MailServer", "D:a.msg", "D:a.msg"},
      {"C:\\MailServer", "\\q\\a.msg", "C:\\q\\a.msg"},
      {"C:\\MailServer", "", "C:\\MailServer\\"},
      {"", "a.msg", "a.msg"},
      {"C:\\MailServer", "Queue\\a.msg", "C:\\MailServer\\Queue\\a.msg"},
  };
  // Only the table for the platform being built is checked; on Windows a path starting with one
  // backslash takes the drive of the base, so \q\a.msg under C:\MailServer becomes C:\q\a.msg.
  for (const auto& c : os::kWindows ? std::span<const Case>(windows) : std::span<const Case>(posix))
    EXPECT_EQ(resolve_queue_path(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST_F(CaptureTest, SpoolsTheMessageUnderAFreshName) {
  // The log text below expects these recipient lines to count as 2.
  const std::string queue = "S s@x.org\nR a@x.org\nR b@x.org a@x.org\n\nSubject: hi\n\nbody\n";
  write_queue("m 1.msg", queue);
  settings_.case_id = "C-9";
  // Whole seconds taken before either capture, a lower bound for the captured time each record
  // states.
  const auto before = os::unix_time_nanos() / 1000000000ull;
  const CaptureResult first = capture_message(settings_, "m 1.msg", spool_);
  // Capturing the same queue file twice must leave two records, not one overwritten.
  const CaptureResult second = capture_message(settings_, "m 1.msg", spool_);
  const auto names = spool_files();
  ASSERT_EQ(names.size(), 2u);
  // The log line follows the message from its queue file to its record.
  const std::string spooled = "spooled (2 rcpt incl. bcc) " + fs::join_path(settings_.base_dir, "m 1.msg") + " -> ";
  std::vector<std::string> said = {first.text, second.text}, want;
  for (const auto& name : names) want.push_back(spooled + fs::join_path(settings_.spool_dir, name));
  // Both lists are sorted, because the listing order does not say which capture produced which
  // name.
  std::sort(said.begin(), said.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(first.ok && second.ok);
  EXPECT_EQ(said, want);
  for (const auto& name : names) {
    // 32 hex digits, a dash, the process id, a dash, a one-character number and .spool.
    ASSERT_EQ(name.size(), 32 + 1 + std::to_string(os::process_id()).size() + 2 + 6) << name;
    EXPECT_TRUE(name.ends_with(".spool")) << name;
    auto bytes = fs::read_file(fs::join_path(settings_.spool_dir, name));
    ASSERT_TRUE(bytes);
    // The captured time is read back from the record, since the test cannot know it in advance.
    const auto captured = parse_message_meta(*bytes).captured;
    EXPECT_GE(captured, before);
    EXPECT_EQ(*bytes, build_spool_record(parse_envelope(queue), queue, "C-9", captured));
  }
  // Past the 32 hex digits both names share the process id, so their last numbers must differ.
  EXPECT_NE(names[0].substr(32), names[1].substr(32));
}

TEST_F(CaptureTest, StreamsMessagesLargerThanABlock) {
  // Block edges inside the envelope, at its end and inside the message.
  std::string body;
  // At least three blocks plus 17 bytes, so the copy crosses several block edges and ends inside a
  // block.
  for (int i = 0; body.size() < 3 * kCaptureBlock + 17; ++i) body += "line " + std::to_string(i) + "\r\n";
  // A single recipient line longer than a block puts a block edge inside the envelope.
  const std::string rcpts = "R <" + std::string(kCaptureBlock, 'a') + "@x.org>\n";
  struct Case {
    std::string name, queue;
  };
  const Case cases[] = {
      {"LF envelope, CR LF message", "P <s@x.org>\nR <b@x.org>\n\nFrom: f@x.org\r\n\r\n" + body},
      {"envelope longer than a block", "P <s@x.org>\n" + rcpts + "\n" + body},
      {"envelope ends at a block edge", "P " + std::string(kCaptureBlock - 6, 'p') + " <s@x.org>\n" + std::string(kCaptureBlock - 10, 'T') + "\nR b@x.org\n\n" + body},
      {"empty message", "R <b@x.org>\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Empties the spool so each case leaves exactly one record.
    TearDown();
    write_queue("big.msg", c.queue);
    const Envelope env = parse_envelope(c.queue);
    // Checks the case itself: without parsed recipients the capture would fail for a reason this
    // test is not about.
    ASSERT_FALSE(env.recipients.empty()) << c.name;
    EXPECT_TRUE(capture_message(settings_, "big.msg", spool_).ok) << c.name;
    const auto names = spool_files();
    ASSERT_EQ(names.size(), 1u) << c.name;
    auto bytes = fs::read_file(fs::join_path(settings_.spool_dir, names[0]));
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == build_spool_record(env, c.queue, "", parse_message_meta(*bytes).captured)) << c.name;
  }
}

TEST_F(CaptureTest, UnreadableSettingsFailEveryCapture) {
  write_queue("ok.msg", "R a@x.org\r\n\r\nbody");
  // A settings read failure becomes every capture's failure text, and no record is written.
  settings_.unavailable = "cannot read settings /x.cfg: Input/output error (os error 5)";
  EXPECT_EQ(capture_message(settings_, "ok.msg", spool_), (CaptureResult{false, settings_.unavailable}));
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
}

TEST_F(CaptureTest, FailuresNameTheCauseAndSpoolNothing) {
  // A lower-case r is not taken as a recipient line, so this file parses to no recipients.
  write_queue("noenv.msg", "r a@x.org\r\n\r\nbody");
  write_queue("ok.msg", "R a@x.org\r\n\r\nbody");
  ASSERT_TRUE(fs::write_file(fs::join_path(root_, "plain"), "x"));
  struct Case {
    std::string path, spool_dir, want;
  };
  const std::string q = settings_.base_dir;
  // The system's texts: POSIX errno values, Windows error codes.
  auto text = [](int posix, int windows) { return os::os_error(os::kWindows ? windows : posix).text; };
  // Eight bytes with a NUL inside; the read must fail rather than open ok.msg.
  const std::string nul_name = std::string("ok.msg\0x", 8);
  // An empty path joins to the queue folder itself; the last two cases put the spool folder at or
  // under the regular file plain, so it cannot be created.
  const Case cases[] = {
      {"missing.msg", settings_.spool_dir, "read " + fs::join_path(q, "missing.msg") + ": " + text(2, 2)},
      {"", settings_.spool_dir, "read " + fs::join_path(q, "") + ": " + text(21, 5)},
      {"noenv.msg", settings_.spool_dir, "no envelope recipients parsed"},
      {nul_name, settings_.spool_dir, "read " + fs::join_path(q, nul_name) + ": " + text(22, 123)},
      {"ok.msg", fs::join_path(root_, "plain/spool"),
       "spool write: " + fs::join_path(root_, "plain/spool") + ": " + text(17, 183)},
      {"ok.msg", fs::join_path(root_, "plain"), "spool write: " + fs::join_path(root_, "plain") + ": " + text(17, 183)},
  };
  // The exact wording is compared only on POSIX.
  if (!os::kWindows) {
    EXPECT_EQ(text(2, 2), "No such file or directory (os error 2)");
    EXPECT_EQ(text(21, 5), "Is a directory (os error 21)");
  }
  for (const auto& c : cases) {
    // Fresh settings per case set only the two folders, so no case id or unavailable text colours
    // the result.
    FilterSettings s;
    s.base_dir = settings_.base_dir;
    s.spool_dir = c.spool_dir;
    EXPECT_EQ(capture_message(s, c.path, spool_), (CaptureResult{false, c.want})) << c.path;
  }
  // None of the failures may have created the fixture's spool folder.
  EXPECT_FALSE(fs::exists(settings_.spool_dir));
}

// A parent the filter may enter but not open for flushing (C:\ or
// C:\ProgramData for an ordinary account, a folder of mode 0333 on POSIX) is
// no failure; any other failed flush is, and is tried again by the next capture.
TEST_F(CaptureTest, AParentThatMayNotBeFlushedIsNoFailure) {
  struct Case {
    const char* label;
    ErrorKind kind;
    bool ok;
  };
  const Case cases[] = {
      {"permission denied", ErrorKind::PermissionDenied, true},
      {"other failure", ErrorKind::Other, false},
  };
  for (const auto& c : cases) {
    // A folder that does not exist yet for each case, so prepare_spool_dir must create it and
    // flush its parent.
    const std::string spool = fs::join_path(root_, std::string("new-") + (c.ok ? "a" : "b") + "/spool");
    testing::FaultEnv env;
    // Only the first sync fails, with the kind under test.
    env.fail_nth(testing::FaultEnv::kSync, 1, Error{c.kind, "refused", 0});
    SpoolState state;
    // A refused flush still counts as ready and leaves nothing pending; any other failure fails
    // and keeps the folder in unflushed.
    EXPECT_EQ(static_cast<bool>(prepare_spool_dir(spool, state, env)), c.ok) << c.label;
    EXPECT_EQ(state.unflushed.empty(), c.ok) << c.label;
    if (!c.ok) {
      // The second call tries the pending flush again, which now succeeds and empties unflushed.
      EXPECT_TRUE(prepare_spool_dir(spool, state, env)) << c.label;
    }
    EXPECT_TRUE(fs::is_dir(spool)) << c.label;
    EXPECT_TRUE(state.unflushed.empty()) << c.label;
  }
}

// The record is renamed into place, then the folder flush fails: keepcap takes
// the record back and fails, unless keepd has taken it meanwhile; that one is
// archived, and a failure would have the mail server send it again.
TEST_F(CaptureTest, AFailedFolderFlushTakesTheRecordBackUnlessKeepdHasIt) {
  // keepd's pass, between the rename and the flush of the folder.
  struct TakenByKeepd : testing::FaultEnv {
    bool take = false;
    // Runs the real rename, then removes the target as keepd would, before the folder is flushed.
    Status rename_path(const std::string& from, const std::string& to) override {
      auto s = testing::FaultEnv::rename_path(from, to);
      if (s && take) (void)Env::Default().remove_file(to);
      return s;
    }
  };
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken by keepd" : "still in the spool");
    const std::string spool = fs::join_path(root_, taken ? "spool-taken" : "spool-kept");
    ASSERT_TRUE(fs::create_dirs(spool));
    TakenByKeepd env;
    env.take = taken;
    // The record's own flush, then its folder's.
    env.fail_nth(testing::FaultEnv::kSync, 2, Error{ErrorKind::Other, "refused", 5});
    SpoolState state;
    auto written = write_spool_file(spool, [](const fs::ByteSink& sink) { return sink("record"); }, state, env);
    // The write succeeds only when keepd took the record; otherwise it fails with the injected
    // text.
    EXPECT_EQ(static_cast<bool>(written), taken) << (written ? "" : written.error().text);
    if (!written) {
      EXPECT_EQ(written.error().text, "refused");
    }
    auto left = fs::list_dir(spool);
    ASSERT_TRUE(left);
    // Either way the folder ends empty: the record was taken back, or taken by keepd.
    EXPECT_TRUE(left->empty());
  }
}

}  // namespace
}  // namespace pellor
