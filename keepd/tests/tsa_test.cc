/*
 * Tests the timestamp-authority client: URL splitting, the DER request encoding, checking and
 * chunked decoding of the HTTP reply, and whole exchanges with a local peer that store the reply
 * beside a manifest. The pure-function tests are tables in which each input is paired with its
 * exact expected output or error text. The exchange fixture starts one TsaPeer per suite in a
 * per-process temp folder that every TEST_F shares. The peer records what it receives, so tests
 * can read the last request and count how many arrived.
 */
#include "tsa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "platform/os.h"
#include "tsa_peer.h"

namespace pellor::keepd {
namespace {

namespace stdfs = std::filesystem;
using testpeer::slurp;

// The good cases show that the port defaults to 80 and the path to "/", a single leading '+' on
// the port is accepted, and a colon inside the path is not a port separator. For "::1:318" the
// port is taken after the last colon, leaving host "::1".
TEST(TsaUrlTest, SplitsHostPortAndPathOrRefusesTheUrl) {
  struct Good {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  const Good good[] = {
      {"http://tsa.example", "tsa.example", 80, "/"},
      {"http://tsa.example:8080", "tsa.example", 8080, "/"},
      {"http://tsa.example:+8080/ts", "tsa.example", 8080, "/ts"},
      {"http://tsa.example/a/b?x=1:2", "tsa.example", 80, "/a/b?x=1:2"},
      {"http://::1:318/", "::1", 318, "/"},
      {"http://h:65535", "h", 65535, "/"},
  };
  for (const Good& g : good) {
    auto u = split_tsa_url(g.url);
    ASSERT_TRUE(u.has_value()) << g.url;
    EXPECT_EQ(u->host, g.host) << g.url;
    EXPECT_EQ(u->port, g.port) << g.url;
    EXPECT_EQ(u->path, g.path) << g.url;
  }
  // The scheme must be lowercase http. Empty, over-65535, double-signed, negative or non-digit
  // ports are refused, as are spaces or CR/LF in the path. Every refusal carries the same
  // InvalidInput text.
  const char* bad[] = {"https://tsa.example/", "HTTP://tsa.example/", "http:/", "", "tsa.example",
                       "http://h:", "http://h:65536", "http://h:++80", "http://h:-1", "http://h:8o",
                       "http://h:1 ", "http://h/a b", "http://h/\r\nX-Injected: 1"};
  for (const char* url : bad) {
    auto u = split_tsa_url(url);
    ASSERT_FALSE(u.has_value()) << url;
    EXPECT_EQ(u.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(u.error().text, "tsa_url must be http://\u2026") << url;
  }
}

TEST(TsaRequestTest, TimeStampReqIsTheExactDerStructure) {
  Sha256Bytes digest;
  digest.fill(0x11);
  std::string hashed(32, '\x11');
  // The expected request is assembled from this fixed prefix, the 32 digest bytes, the nonce's
  // encoding and a fixed three-byte tail, then wrapped with a 0x30 tag and a one-byte length.
  std::string prefix("\x02\x01\x01"
                     "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00"
                     "\x04\x20", 22);
  struct Case {
    std::string nonce;
    std::string nonce_der;
  };
  // The nonce's encoding depends on its bytes: mixed bytes are kept whole (10 bytes), an all-zero
  // nonce shrinks to three bytes, and an all-0xff nonce gains a leading zero byte (11 bytes).
  const Case cases[] = {
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), std::string("\x02\x08\x01\x02\x03\x04\x05\x06\x07\x08", 10)},
      {std::string(8, '\0'), std::string("\x02\x01\x00", 3)},
      {std::string(8, '\xff'), std::string("\x02\x09\x00", 3) + std::string(8, '\xff')},
  };
  for (const Case& c : cases) {
    std::string body = prefix + hashed + c.nonce_der + std::string("\x01\x01\xff", 3);
    // A one-byte length is enough because the body stays small. Here 22 + 32 + (3 to 11) + 3 gives
    // 60 to 68 bytes, so the whole request is 62 to 70 bytes, matching the bounds checked below.
    std::string expected = std::string(1, '\x30') + static_cast<char>(body.size()) + body;
    std::string req = encode_timestamp_request(digest, c.nonce);
    EXPECT_EQ(to_lower_hex(req), to_lower_hex(expected));
    EXPECT_GE(req.size(), 62u);
    EXPECT_LE(req.size(), 70u);
  }
}

// Only the status line decides success: a 200 in a later header does not count. Error text quotes
// that status line, shows "?" when it is empty, and replaces an invalid byte with U+FFFD.
// Content-Length is not used to trim, so trailing bytes stay in the body.
TEST(TsaReplyTest, ReplyIsCheckedForTerminatorStatusAndDer) {
  struct Case {
    std::string reply;
    std::string body;   // when it succeeds
    std::string error;  // when it fails
  };
  const std::string der("\x30\x03\x02\x01\x07", 5);
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + der, der, ""},
      {"HTTP/1.0 200\r\n\r\n" + der + "trailing", der + "trailing", ""},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n" + der, "", "TSA HTTP error: HTTP/1.1 500 Internal Server Error"},
      {"\r\n\r\n" + der, "", "TSA HTTP error: ?"},
      {"HTTP/1.1 404 Not Found\r\nX: 200\r\n\r\n" + der, "", "TSA HTTP error: HTTP/1.1 404 Not Found"},
      {"HTTP/1.1 \xff 500\r\n\r\n", "", "TSA HTTP error: HTTP/1.1 \uFFFD 500"},
      {"HTTP/1.1 200 OK\r\n\r\n", "", "TSA response is not DER (no SEQUENCE)"},
      {"HTTP/1.1 200 OK\r\n\r\n<html>", "", "TSA response is not DER (no SEQUENCE)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + der, "", "no HTTP header terminator"},
      {"\r\n\r", "", "no HTTP header terminator"},
      {"", "", "no HTTP header terminator"},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n2\r\n\x30\x03\r\n3\r\n\x02\x01\x07\r\n0\r\n\r\n", der, ""},
      // Without the blank after the colon the body is taken as it came.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\n" + der + "\r\n0\r\n\r\n", "",
       "TSA response is not DER (no SEQUENCE)"},
  };
  for (const Case& c : cases) {
    auto r = extract_timestamp_reply(c.reply);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.reply << " -> " << r.error().text;
      EXPECT_EQ(*r, c.body);
    } else {
      ASSERT_FALSE(r.has_value()) << c.reply;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// Chunk sizes are hex in either case, and extensions after ';' are ignored. One leading '+' or
// blanks around the size are accepted, but a blank before ';' is not. Decoding stops and keeps
// what it has at a bad size, an overflowing size, a chunk longer than the data left, or the zero
// chunk.
TEST(TsaReplyTest, ChunkedBodyIsDecodedLenientlyUpToTheFirstBadChunk) {
  struct Case {
    std::string body;
    std::string decoded;
  };
  const Case cases[] = {
      {"3\r\nabc\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n", "abcdef"},
      {"1a;x=y\r\n" + std::string(26, 'z') + "\r\n0\r\n", std::string(26, 'z')},
      {"1A\r\n" + std::string(26, 'z') + "\r\n", std::string(26, 'z')},
      {"+3\r\nabc\r\n", "abc"},
      {" 3 \r\nabc\r\n", "abc"},
      {"3\r\nabc\r\n1a ;x=y\r\n" + std::string(26, 'z') + "\r\n", "abc"},
      {"3\r\nabc\r\n10\r\nshort\r\n", "abc"},
      {"3\r\nabc\r\nffffffffffffffff\r\nx\r\n", "abc"},
      {"3\r\nabc\r\n10000000000000000\r\nx\r\n", "abc"},
      {"3\r\nabcXY2\r\nde\r\n", "abcde"},  // the two bytes after the data are not looked at
      {"3\r\nabc\r\n0\r\n3\r\nxyz\r\n", "abc"},
      {"3\r\nabc", "abc"},
      {"3\r\nab", ""},
      {"zz\r\nabc\r\n", ""},
      {"++3\r\nabc\r\n", ""},
      {"\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_chunked_body(c.body), c.decoded) << c.body;
}

class TsaExchangeTest : public ::testing::Test {
 protected:
  // The folder name carries the process id so concurrent runs get separate folders. remove_all
  // clears anything left by an earlier run with the same id.
  static void SetUpTestSuite() {
    if (os::kWindows) return;
    dir_ = stdfs::temp_directory_path() / ("pellor-tsa-" + std::to_string(os::process_id()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    // One peer serves the whole suite. It is created with new here and deleted in
    // TearDownTestSuite.
    peer_ = new testpeer::TsaPeer(dir_);
  }
  static void TearDownTestSuite() {
    if (os::kWindows) return;
    delete peer_;
    stdfs::remove_all(dir_);
  }
  void SetUp() override {
    if (os::kWindows) GTEST_SKIP() << testpeer::kNoPeerOnWindows;
    // An empty base URL means the peer did not start; failure() explains why.
    ASSERT_FALSE(peer_->base_url().empty()) << peer_->failure();
  }
  // The temporary stream is flushed and closed at the end of its statement, so the file is
  // complete before its path is returned.
  static std::string write_manifest(const std::string& name, const std::string& text = "ts=1\n") {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }

  static stdfs::path dir_;
  static testpeer::TsaPeer* peer_;
};
stdfs::path TsaExchangeTest::dir_;
testpeer::TsaPeer* TsaExchangeTest::peer_ = nullptr;

TEST_F(TsaExchangeTest, StoresTheBodyBesideTheManifestAndSendsTheDocumentedRequest) {
  std::string manifest = write_manifest("00000007.manifest", "ts=7\nseq=7\n");
  auto stored = timestamp_manifest(peer_->base_url() + "/canned?policy=1", manifest);
  ASSERT_TRUE(stored.has_value()) << stored.error().text;
  // The first reply lands at manifest + ".tsr" and holds exactly the peer's DER body.
  EXPECT_EQ(*stored, manifest + ".tsr");
  EXPECT_EQ(slurp(*stored), std::string("\x30\x03\x02\x01\x07", 5));

  std::string request = peer_->last_request();
  size_t end = request.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string body = request.substr(end + 4);
  // The request header must match byte for byte, including Content-Length equal to the body that
  // follows the blank line.
  EXPECT_EQ(request.substr(0, end + 4),
            "POST /canned?policy=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/timestamp-query\r\nAccept: application/timestamp-reply\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  // The body must contain the raw SHA-256 of the manifest's bytes.
  auto digest = sha256_bytes("ts=7\nseq=7\n");
  EXPECT_NE(body.find(std::string(reinterpret_cast<const char*>(digest.data()), 32)), std::string::npos);

  // A chunked reply is stored decoded, beside the earlier reply, which stays.
  std::ofstream(*stored, std::ios::binary) << "old";
  auto again = timestamp_manifest(peer_->base_url() + "/chunked-canned", manifest);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  // Because ".tsr" already exists, the new reply gets the ".2.tsr" name instead of replacing it.
  EXPECT_EQ(*again, manifest + ".2.tsr");
  EXPECT_EQ(slurp(*again), std::string("\x30\x03\x02\x01\x07", 5));
  EXPECT_EQ(slurp(*stored), "old");
}

// Every case first plants an earlier ".tsr". A failure must leave it untouched and leave no ".tmp"
// file behind.
TEST_F(TsaExchangeTest, MisbehavingPeersFailWithTheirErrorAndStoreNothing) {
  struct Case {
    const char* path;
    TsaLimits limits;
    const char* error;
  };
  const Case cases[] = {
      {"/status500", {}, "TSA HTTP error: HTTP/1.1 500 Internal Server Error"},
      {"/noterm", {}, "no HTTP header terminator"},
      {"/close", {}, "no HTTP header terminator"},
      {"/empty-body", {}, "TSA response is not DER (no SEQUENCE)"},
      {"/nonder", {}, "TSA response is not DER (no SEQUENCE)"},
      {"/te-nospace", {}, "TSA response is not DER (no SEQUENCE)"},
      {"/huge", {}, "TSA reply too large"},
      {"/silent", {300, 120000, 16u << 20}, "Resource temporarily unavailable (os error 11)"},
      {"/trickle", {20000, 1000, 16u << 20}, "TSA exchange timed out"},
  };
  for (const Case& c : cases) {
    std::string manifest = write_manifest("00000001.manifest");
    std::string earlier = manifest + ".tsr";
    std::ofstream(earlier, std::ios::binary) << "earlier reply";
    auto r = timestamp_manifest(peer_->base_url() + c.path, manifest, c.limits);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text, c.error) << c.path;
    EXPECT_EQ(slurp(earlier), "earlier reply") << c.path;
    EXPECT_FALSE(stdfs::exists(earlier + ".tmp")) << c.path;
  }
}

// A missing manifest with an ftp URL fails with the file error, not the URL error, so the manifest
// is read first.
TEST_F(TsaExchangeTest, ManifestIsReadBeforeTheUrlIsLookedAtAndABadUrlNeverConnects) {
  size_t before = peer_->recorded_requests();
  auto missing = timestamp_manifest("ftp://nowhere", (dir_ / "absent.manifest").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  std::string manifest = write_manifest("00000002.manifest");
  // An uppercase scheme and an 'x' appended to the base URL are both refused before any
  // connection. The unchanged request count below proves the peer was never contacted.
  for (std::string url : {"HTTP" + peer_->base_url().substr(4) + "/canned", peer_->base_url() + "x/canned"}) {
    auto r = timestamp_manifest(url, manifest);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().text, "tsa_url must be http://\u2026") << url;
  }
  EXPECT_FALSE(stdfs::exists(manifest + ".tsr"));
  EXPECT_EQ(peer_->recorded_requests(), before);
}

}  // namespace
}  // namespace pellor::keepd
