/*
 * Checks the DER helpers: tag-length-value encoding with its length forms, minimal encoding of
 * unsigned integers, and finding the message imprint inside a time-stamp reply built here in the
 * RFC 3161 shape.
 */
#include "der.h"

#include <gtest/gtest.h>

namespace pellor {
namespace {

// Builds a byte string from small ints, so zero and high bytes can be written inline.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(DerTest, TlvLengthForms) {
  // Lengths up to 127 take one byte. Above that, 0x81, 0x82 or 0x83 says how many big-endian
  // length bytes follow: 300 is 0x01 0x2C and 70000 is 0x01 0x11 0x70.
  EXPECT_EQ(encode_der_tlv(0x05, ""), bytes({0x05, 0x00}));
  EXPECT_EQ(encode_der_tlv(0x04, std::string(127, 'a')).substr(0, 2), bytes({0x04, 0x7F}));
  EXPECT_EQ(encode_der_tlv(0x04, std::string(128, 'a')).substr(0, 3), bytes({0x04, 0x81, 0x80}));
  EXPECT_EQ(encode_der_tlv(0x04, std::string(200, 'a')).substr(0, 3), bytes({0x04, 0x81, 0xC8}));
  EXPECT_EQ(encode_der_tlv(0x30, std::string(300, 'a')).substr(0, 4), bytes({0x30, 0x82, 0x01, 0x2C}));
  EXPECT_EQ(encode_der_tlv(0x30, std::string(70000, 'a')).substr(0, 5), bytes({0x30, 0x83, 0x01, 0x11, 0x70}));
}

TEST(DerTest, IntegerNormalisation) {
  // Leading zero bytes are dropped, and all zeros leave a single 0x00. A 0x00 is put in front when
  // the first byte has its top bit set, so 0x80 becomes 00 80 and stays positive.
  EXPECT_EQ(encode_der_integer(bytes({0x01})), bytes({0x02, 0x01, 0x01}));
  EXPECT_EQ(encode_der_integer(std::string(8, '\0')), bytes({0x02, 0x01, 0x00}));
  EXPECT_EQ(encode_der_integer(bytes({0x00, 0x00, 0x05})), bytes({0x02, 0x01, 0x05}));
  EXPECT_EQ(encode_der_integer(bytes({0x80})), bytes({0x02, 0x02, 0x00, 0x80}));
  std::string eight = bytes({0xFF, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(encode_der_integer(eight), bytes({0x02, 0x09, 0x00}) + eight);
}

// A granted reply in the shape RFC 3161 gives it, signer infos left out.
std::string reply_with_imprint(std::string_view oid, std::string_view hashed) {
  // The reply is built from the inside out: the imprint, the token info holding it, that wrapped
  // as encapsulated content, the signed data, and the token. Last comes a status of 0 followed by
  // the token.
  auto seq = [](std::string c) { return encode_der_tlv(0x30, c); };
  std::string imprint = seq(seq(encode_der_tlv(0x06, oid) + bytes({0x05, 0x00})) + encode_der_tlv(0x04, hashed));
  std::string tst = seq(bytes({0x02, 0x01, 0x01}) + encode_der_tlv(0x06, "\x2a\x03") + imprint +
                        bytes({0x02, 0x01, 0x07}));
  std::string encap = seq(encode_der_tlv(0x06, "\x2a\x86\x48") + encode_der_tlv(0xA0, encode_der_tlv(0x04, tst)));
  std::string signed_data = seq(bytes({0x02, 0x01, 0x03}) + encode_der_tlv(0x31, "") + encap);
  std::string token = seq(encode_der_tlv(0x06, "\x2a\x86") + encode_der_tlv(0xA0, signed_data));
  return seq(seq(bytes({0x02, 0x01, 0x00})) + token);
}

// The imprint comes back with its algorithm OID as given, whatever that OID is. A reply that is
// empty, only a status, cut by one byte, of indefinite length, longer than its bytes, or not a
// sequence gives nothing.
TEST(DerTest, ReplyImprintIsFoundOnlyInAWholeToken) {
  const std::string hashed(32, '\x5a');
  const std::string good = reply_with_imprint(kSha256OidContent, hashed);
  auto found = read_reply_imprint(good);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->algorithm_oid, kSha256OidContent);
  EXPECT_EQ(found->hashed_message, hashed);
  EXPECT_EQ(read_reply_imprint(reply_with_imprint("\x2b\x0e\x03\x02\x1a", "x"))->algorithm_oid,
            "\x2b\x0e\x03\x02\x1a");

  const struct {
    const char* what;
    std::string reply;
  } none[] = {
      {"empty", ""},
      {"status only (a rejection)", encode_der_tlv(0x30, encode_der_tlv(0x30, bytes({0x02, 0x01, 0x02})))},
      {"cut short", good.substr(0, good.size() - 1)},
      {"indefinite length", bytes({0x30, 0x80, 0x00, 0x00})},
      {"length beyond the end", bytes({0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF})},
      {"not a sequence", "<html>"},
  };
  for (const auto& c : none) EXPECT_FALSE(read_reply_imprint(c.reply)) << c.what;
}

}  // namespace
}  // namespace pellor
