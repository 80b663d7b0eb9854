#include "der.h"

#include <gtest/gtest.h>

namespace pellor {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(DerTest, TlvLengthForms) {
  EXPECT_EQ(encode_der_tlv(0x05, ""), bytes({0x05, 0x00}));
  EXPECT_EQ(encode_der_tlv(0x04, std::string(127, 'a')).substr(0, 2), bytes({0x04, 0x7F}));
  EXPECT_EQ(encode_der_tlv(0x04, std::string(128, 'a')).substr(0, 3), bytes({0x04, 0x81, 0x80}));
  EXPECT_EQ(encode_der_tlv(0x04, std::string(200, 'a')).substr(0, 3), bytes({0x04, 0x81, 0xC8}));
  EXPECT_EQ(encode_der_tlv(0x30, std::string(300, 'a')).substr(0, 4), bytes({0x30, 0x82, 0x01, 0x2C}));
  EXPECT_EQ(encode_der_tlv(0x30, std::string(70000, 'a')).substr(0, 5), bytes({0x30, 0x83, 0x01, 0x11, 0x70}));
}

TEST(DerTest, IntegerNormalisation) {
  EXPECT_EQ(encode_der_integer(bytes({0x01})), bytes({0x02, 0x01, 0x01}));
  EXPECT_EQ(encode_der_integer(std::string(8, '\0')), bytes({0x02, 0x01, 0x00}));
  EXPECT_EQ(encode_der_integer(bytes({0x00, 0x00, 0x05})), bytes({0x02, 0x01, 0x05}));
  EXPECT_EQ(encode_der_integer(bytes({0x80})), bytes({0x02, 0x02, 0x00, 0x80}));
  std::string eight = bytes({0xFF, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(encode_der_integer(eight), bytes({0x02, 0x09, 0x00}) + eight);
}

}  // namespace
}  // namespace pellor
