/*
 * Drives the filter protocol end to end. Lines go through read_request_lines into a RequestQueue,
 * and serve_filter_protocol answers them through a ProtocolIo that collects every reply. The
 * fixture's settings point spool and queue at folders that do not exist, so every FILE capture
 * fails. Other tests cover request splitting and line-end stripping, cut and non-UTF-8 lines,
 * fail-open versus fail-closed answers, keepalives, escaping of log text, the choice among config
 * candidates, and the log that records each failure or, when it cannot open, the reply that
 * carries the cause instead.
 */
#include "filter_protocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/os.h"
#include "platform/target.h"
#include "text.h"

namespace pellor {
namespace {

TEST(FilterProtocolTest, SplitsRequestLines) {
  struct Case {
    std::string line;
    std::optional<FilterRequest> want;
  };
  // The line splits at the first two spaces: only the verb is upper-cased (ä stays as it is) and
  // the rest is kept verbatim with its trailing spaces. A double space gives an empty field, and a
  // line with no space, or only a tab, is no request.
  const Case cases[] = {
      {"1 INTF 3", FilterRequest{"1", "INTF", "3"}},
      {"7 file Queue/a b.msg  ", FilterRequest{"7", "FILE", "Queue/a b.msg  "}},
      {"2 quit", FilterRequest{"2", "QUIT", ""}},
      {"3  FILE x", FilterRequest{"3", "", "FILE x"}},
      {" 4 x", FilterRequest{"", "4", "x"}},
      {"5 \u00e4bc", FilterRequest{"5", "\u00e4BC", ""}},
      {"6\tINTF", std::nullopt},
      {"lonely", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_request(c.line), c.want) << c.line;
  // Trailing spaces, tabs, CR and U+3000 are stripped; leading white space is kept.
  EXPECT_EQ(strip_line_end("1 INTF \t\r\u3000"), "1 INTF");
  EXPECT_EQ(strip_line_end(" \r"), "");
  EXPECT_EQ(strip_line_end("  x"), "  x");
}

class ProtocolRun : public ::testing::Test {
 protected:
  // A log that opens, as beside an installed keepcap.
  void SetUp() override {
    // Monotonic nanoseconds keep each test's folder apart.
    dir_ = fs::join_path(::testing::TempDir(), "keepcap-run-" + std::to_string(os::monotonic_nanos()));
    ASSERT_TRUE(fs::create_dirs(dir_));
    settings_.log_path = fs::join_path(dir_, "keepcap.log");
    // The log is open before each test, so FAIL lines have somewhere to go.
    ASSERT_TRUE(reopen_log(settings_));
  }
  // The log is closed first: Windows removes no file that is held open.
  void TearDown() override {
    settings_.log.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Feeds the lines through the reader loop and answers them; returns every
  // line written to the server.
  std::vector<std::string> serve(const std::vector<std::string>& texts) {
    std::vector<RequestLine> lines;
    // Every line is marked as not cut.
    for (const auto& t : texts) lines.push_back({t, false});
    return serve_lines(lines);
  }
  std::vector<std::string> serve_lines(std::vector<RequestLine> lines,
                                       std::chrono::milliseconds keepalive = std::chrono::seconds(5)) {
    RequestQueue queue;
    size_t next = 0;
    // Reads every line into the queue before serving starts, so no line arrives late.
    read_request_lines([&]() -> std::optional<RequestLine> {
      if (next == lines.size()) return std::nullopt;
      return lines[next++];
    }, queue);
    std::vector<std::string> out;
    // Every write succeeds, and the keepalive interval defaults to five seconds.
    ProtocolIo io{[&](std::string_view t) { out.emplace_back(t); return true; }, keepalive};
    serve_filter_protocol(settings_, queue, io, spool_);
    return out;
  }
  std::string dir_;
  // Spool and queue folders that do not exist, so every FILE request fails its capture.
  FilterSettings settings_{std::nullopt, "/nonexistent/spool", "/nonexistent/queue", "", true, "", "", {}, "", ""};
  SpoolState spool_;
};

TEST_F(ProtocolRun, AnswersEachRequest) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  // INTF answers 1 whatever follows, and other verbs get OK. 4 and 5 (which is 5 once stripped)
  // hold no space and get no reply. In 6  FILE a the verb is empty, so it is no capture.
  const Case cases[] = {
      {"intf and other verbs",
       {"1 INTF 9", "2 intf", "3 NOOP x y", "4", "5  ", "6  FILE a"},
       {"1 INTF 1\r\n", "2 INTF 1\r\n", "3 OK\r\n", "6 OK\r\n"}},
      {"failed capture is rejected", {"1 FILE a.msg"}, {"1 REJECTED journaling unavailable\r\n"}},
      {"quit ends before later lines", {"1 QUIT", "2 INTF"}, {"1 OK\r\n"}},
      {"blank line ends", {"1 INTF", "   \r", "2 INTF"}, {"1 INTF 1\r\n"}},
      {"a line that is not UTF-8 ends", {"1 INTF", "2 INTF \xff", "3 INTF"}, {"1 INTF 1\r\n"}},
      {"end of input ends", {"1 INTF\r"}, {"1 INTF 1\r\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.lines), c.want) << c.name;
  // Failing open, the same failed capture is answered OK.
  settings_.fail_closed = false;
  EXPECT_EQ(serve({"1 FILE a.msg"}), std::vector<std::string>{"1 OK\r\n"});
}

TEST_F(ProtocolRun, ACutLineFailsOnlyAFileRequest) {
  const std::string head(100, 'x');
  // Both folders now exist, so a rejection here does not come from a missing spool.
  settings_.spool_dir = settings_.base_dir = ::testing::TempDir();
  // A cut FILE is rejected, while cut INTF, NOOP and QUIT are answered as usual. The cut line with
  // broken UTF-8 does not end the loop, as a whole non-UTF-8 line would. Request 4 fails only
  // because no file of that name exists, and nothing after QUIT is answered.
  EXPECT_EQ(serve_lines({{"1 FILE " + head, true}, {"2 INTF " + head, true}, {"3 NOOP \xe2\x82", true},
                         {"4 FILE " + head, false}, {"5 QUIT " + head, true}, {"6 INTF", false}}),
            (std::vector<std::string>{"1 REJECTED journaling unavailable\r\n", "2 INTF 1\r\n", "3 OK\r\n",
                                      "4 REJECTED journaling unavailable\r\n", "5 OK\r\n"}));
  settings_.fail_closed = false;
  // Failing open, a cut FILE is answered OK too.
  EXPECT_EQ(serve_lines({{"1 FILE " + head, true}}), std::vector<std::string>{"1 OK\r\n"});
}

TEST_F(ProtocolRun, AnAllocationFailureOfTheReaderLosesNoLine) {
  RequestQueue queue;
  int calls = 0;
  // The first call throws; the reader must keep going so that the line from the second call is
  // still answered.
  read_request_lines([&]() -> std::optional<RequestLine> {
    if (++calls == 1) throw std::bad_alloc();
    if (calls == 2) return RequestLine{"1 INTF", false};
    return std::nullopt;
  }, queue);
  std::vector<std::string> out;
  ProtocolIo io{[&](std::string_view t) { out.emplace_back(t); return true; }};
  serve_filter_protocol(settings_, queue, io, spool_);
  EXPECT_EQ(out, std::vector<std::string>{"1 INTF 1\r\n"});
}

TEST(FilterSettingsTest, EscapesControlCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"read /q/a.msg: x", "read /q/a.msg: x"},
      {std::string("a\0b\rc\nd\te\x7f", 10), "a\\x00b\\x0dc\\x0ad\\x09e\\x7f"},
      {"n\u0085l \u00e4 \u009f\\x41", "n\\u0085l \u00e4 \\u009f\\x41"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.want) << c.in;
}

TEST(FilterSettingsTest, AnUnreadableCandidateIsNotPassedOver) {
  const std::string dir = fs::join_path(::testing::TempDir(), "keepcap-cfg-" + std::to_string(os::monotonic_nanos()));
  // A folder with a config file's name, so reading it fails.
  ASSERT_TRUE(fs::create_dirs(fs::join_path(dir, "folder.cfg")));
  ASSERT_TRUE(fs::write_file(fs::join_path(dir, "keepcap.cfg"), "spool_dir = /beside\nfail_closed = no\n"));
  // 0xe4 alone is not UTF-8.
  ASSERT_TRUE(fs::write_file(fs::join_path(dir, "latin1.cfg"), "spool_dir = /s\xe4\n"));
  // "Is a directory (os error 21)"; Windows refuses to open a folder as a file.
  const std::string folder_error = fs::read_file(fs::join_path(dir, "folder.cfg")).error().text;
  if (!os::kWindows) {
    EXPECT_EQ(folder_error, "Is a directory (os error 21)");
  }
  struct Case {
    std::string env, spool, unavailable;
    bool fail_closed;
  };
  // A missing file, one that is not UTF-8, and a path under a regular file are passed over for
  // keepcap.cfg beside the program. Only a candidate that exists but cannot be read stops the
  // search, keeps the defaults, sets unavailable and fails closed.
  const Case cases[] = {
      {dir + "/missing.cfg", "/beside", "", false},
      {dir + "/latin1.cfg", "/beside", "", false},
      {dir + "/keepcap.cfg/x", "/beside", "", false},
      {dir + "/folder.cfg", std::string(kDefaultSpoolDir),
       "cannot read settings " + dir + "/folder.cfg: " + folder_error, true},
  };
  for (const auto& c : cases) {
    const FilterSettings s = load_filter_settings(dir, c.env);
    EXPECT_EQ(s.spool_dir, c.spool) << c.env;
    EXPECT_EQ(s.unavailable, c.unavailable) << c.env;
    EXPECT_EQ(s.fail_closed, c.fail_closed) << c.env;
  }
}

// Without its log keepcap's failures would be written nowhere: the reply says
// why, after the fixed words, until the log can be opened.
TEST_F(ProtocolRun, ARejectionWithoutALogCarriesTheCauseUntilTheLogOpens) {
  // The log is dropped and pointed into a folder that does not exist yet, so it cannot reopen.
  settings_.log.reset();
  settings_.log_path = fs::join_path(dir_, "later/keepcap.log");
  const std::string missing = os::kWindows ? os::os_error(3).text : "No such file or directory (os error 2)";
  // The expected cause text is taken from a real open attempt.
  const std::string log_error = LogFile::open(settings_.log_path).error().text;
  const std::string cause = "read " + fs::join_path("/nonexistent/queue", "a.msg") + ": " + missing;
  const std::string reason = " REJECTED journaling unavailable (" + cause + "; cannot open " + settings_.log_path +
                             ": " + log_error + ")\r\n";
  // Each reply carries both the capture's cause and the log's own open error, since no log records
  // them.
  EXPECT_EQ(serve({"1 FILE a.msg", "2 FILE a.msg"}), (std::vector<std::string>{"1" + reason, "2" + reason}));
  // Once the folder exists the log opens for the next request: the reply returns to the fixed
  // words and the failure goes into the log.
  ASSERT_TRUE(fs::create_dirs(fs::join_path(dir_, "later")));
  EXPECT_EQ(serve({"3 FILE a.msg"}), std::vector<std::string>{"3 REJECTED journaling unavailable\r\n"});
  auto logged = fs::read_file(settings_.log_path);
  ASSERT_TRUE(logged);
  EXPECT_TRUE(logged->ends_with(" FAIL " + cause + "\n")) << *logged;
}

TEST_F(ProtocolRun, KeepAliveUntilItCannotBeWritten) {
  RequestQueue queue;
  std::vector<std::string> out;
  int writes = 0;
  ProtocolIo io{[&](std::string_view t) {
                  out.emplace_back(t);
                  // The third write reports failure, which ends the loop. With nothing queued and
                  // the queue never closed, only keepalives are written, one every 5 ms.
                  return ++writes < 3;
                },
                std::chrono::milliseconds(5)};
  serve_filter_protocol(settings_, queue, io, spool_);
  EXPECT_EQ(out, (std::vector<std::string>(3, "* keepalive\r\n")));
}

TEST_F(ProtocolRun, LogsEveryCapture) {
  const std::string dir = fs::join_path(::testing::TempDir(), "keepcap-log-" + std::to_string(os::monotonic_nanos()));
  ASSERT_TRUE(fs::create_dirs(dir));
  const std::string log_path = fs::join_path(dir, "keepcap.log");
  auto log = LogFile::open(log_path);
  ASSERT_TRUE(log);
  settings_.log.emplace(std::move(*log));
  // The logged path has no spaces around it, and FILE with no path resolves to the queue folder
  // itself.
  serve({"1 FILE  a b.msg ", "2 FILE"});
  auto text = fs::read_file(log_path);
  ASSERT_TRUE(text);
  // Each line is "<unix seconds> <message>".
  std::vector<std::string> messages;
  // Splits each log line at its first space into the seconds and the message.
  for (size_t pos = 0; pos < text->size();) {
    const size_t end = text->find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text->substr(pos, end - pos);
    const size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos);
    std::uint64_t seconds = 0;
    EXPECT_TRUE(parse_u64(line.substr(0, blank), seconds)) << line;
    messages.push_back(line.substr(blank + 1));
    pos = end + 1;
  }
  const std::string missing = os::kWindows ? os::os_error(3).text : "No such file or directory (os error 2)";
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "FAIL read " + fs::join_path("/nonexistent/queue", "a b.msg") + ": " + missing,
                          "FAIL read " + fs::join_path("/nonexistent/queue", "") + ": " + missing}));
  (void)fs::remove_file(log_path);
}

}  // namespace
}  // namespace pellor
