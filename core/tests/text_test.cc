#include "text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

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

// Well-formed UTF-8 by the table of well-formed byte sequences, one byte at a time.
bool plain_utf8_check(std::string_view s) {
  size_t i = 0;
  auto in = [&](size_t k, unsigned lo, unsigned hi) {
    return i + k < s.size() && static_cast<unsigned char>(s[i + k]) >= lo && static_cast<unsigned char>(s[i + k]) <= hi;
  };
  while (i < s.size()) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (b < 0x80) len = 1;
    else if (b >= 0xC2 && b <= 0xDF && in(1, 0x80, 0xBF)) len = 2;
    else if (b == 0xE0 && in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF)) len = 3;
    else if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF)) len = 3;
    else if (b == 0xED && in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF)) len = 3;
    else if (b == 0xF0 && in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) len = 4;
    else if (b >= 0xF1 && b <= 0xF3 && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) len = 4;
    else if (b == 0xF4 && in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) len = 4;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

TEST(TextTest, Utf8CheckAgreesWithThePlainCheckAtEveryOffset) {
  // The edges of every range of the table, and the ways a sequence breaks: cut short,
  // a stray or missing continuation, a lead inside another sequence.
  const std::string pieces[] = {
      "\xC2\x80", "\xDF\xBF", "\xC1\xBF", "\xC0\x80", "\xE0\xA0\x80", "\xE0\x9F\xBF", "\xED\x9F\xBF",
      "\xED\xA0\x80", "\xEF\xBF\xBF", "\xE1\x80\x80", "\xF0\x90\x80\x80", "\xF0\x8F\xBF\xBF",
      "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xFE",
      "\x80", "\xBF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3" "a", "\xE2\x82" "a", "\xC3\xC3\xA4",
      "\xE2\xC3\xA4", "\xC3\xA4\x80", "\xF0\x9F\x98\x80\x80",
  };
  // Lead-ins that put the piece at every place of a 16-, 32- and 64-byte step, after
  // ASCII and after other non-ASCII letters.
  const std::string befores[] = {"a", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const auto& piece : pieces) {
    for (const auto& unit : befores) {
      for (size_t at = 0; at < 80; ++at) {
        std::string text;
        while (text.size() + unit.size() <= at) text += unit;
        text.append(at - text.size(), 'b');
        text += piece;
        for (size_t tail : {0, 1, 15, 47, 70}) {
          const std::string full = text + std::string(tail, 'c');
          ASSERT_EQ(is_valid_utf8(full), plain_utf8_check(full)) << at << " " << tail;
        }
      }
    }
  }
  // Random byte strings over the bytes that matter, of up to 200 bytes.
  const unsigned char alphabet[] = {'a', 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF,
                                    0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::string text(std::uniform_int_distribution<size_t>(0, 200)(rng), 'a');
    for (auto& ch : text)
      if (rng() % 4 == 0) ch = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    ASSERT_EQ(is_valid_utf8(text), plain_utf8_check(text)) << round;
  }
  // Valid text of characters of every length, then the same with one byte changed.
  const char32_t firsts[] = {0x41, 0xE4, 0x20AC, 0x1F600};
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const size_t chars = std::uniform_int_distribution<size_t>(0, 80)(rng);
    for (size_t c = 0; c < chars; ++c) append_utf8(text, firsts[rng() % 4] + rng() % 16);
    ASSERT_TRUE(is_valid_utf8(text)) << round;
    if (text.empty()) continue;
    text[rng() % text.size()] = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    ASSERT_EQ(is_valid_utf8(text), plain_utf8_check(text)) << round;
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
