#include "text.h"

#include <gtest/gtest.h>

namespace pellor {
namespace {

TEST(TextTest, Utf8Validation) {
  for (const char* ok : {"", "abc", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  for (const char* bad : {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xC3"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  // The same inside ASCII, at every place of the word-at-a-time checks and across their edges.
  for (size_t at = 0; at < 70; ++at) {
    for (const auto& [piece, valid] : {std::pair<std::string, bool>{"\xC3\xA4", true}, {"\xE2\x82\xAC", true},
                                       {"\xFF", false}, {"\xE2\x82", false}, {"\x80", false}}) {
      std::string text(at, 'a');
      text += piece;
      EXPECT_EQ(is_valid_utf8(text), valid) << at;
      text += std::string(40, 'b');
      EXPECT_EQ(is_valid_utf8(text), valid) << at;
    }
  }
}

TEST(TextTest, LossyDecodeReplacesEachMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                        // truncated sequence: one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x80\x80", r + r + r},            // F0 80 is not a valid prefix
      {"\xED\xA0\x80", r + r + r},            // surrogate
      {"\xC3\xA4\xFF\xC3\xA4", "\xC3\xA4" + r + "\xC3\xA4"},
      {"\xF1\x80\x80\xE1\x80\xC2", r + r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
}

TEST(TextTest, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("\t \xC2\xA0x y\xE3\x80\x80\r\n"), "x y");
  EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is not White_Space
  EXPECT_TRUE(is_blank(" \xE2\x80\xA9\t"));
  auto parts = split_white_space(" a\xE2\x80\x83" "b  c\xC2\x85");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[1], "b");
  EXPECT_EQ(parts[2], "c");
}

TEST(TextTest, CaseMapping) {
  EXPECT_EQ(ascii_lower("AbÄ"), "abÄ");
  EXPECT_EQ(unicode_lower("ÄÖÜ SS"), "äöü ss");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(unicode_upper("straße"), "STRASSE");
  EXPECT_EQ(unicode_upper("hold-add"), "HOLD-ADD");
}

TEST(TextTest, ParseU64) {
  std::uint64_t v = 0;
  EXPECT_TRUE(parse_u64("+7", v));
  EXPECT_EQ(v, 7u);
  EXPECT_TRUE(parse_u64("18446744073709551615", v));
  EXPECT_EQ(v, UINT64_MAX);
  for (const char* bad : {"", "+", "-", "-1", "7s", "18446744073709551616", "++1", " 1"})
    EXPECT_FALSE(parse_u64(bad, v)) << bad;
}

}  // namespace
}  // namespace pellor
