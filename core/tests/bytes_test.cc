/*
 * Tests the byte searches. find_bytes and ByteFinder give the first whole occurrence of a needle,
 * or null. ByteFinder built with true matches the text's ASCII letters in either case against a
 * lowercase needle. find_last_byte gives the last copy of a byte within a length. Fixed tables
 * cover edge cases, and seeded random rounds compare each search with std::string_view::find.
 */
#include "bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace pellor {
namespace {

using namespace std::string_view_literals;

TEST(BytesTest, FindBytesGivesTheFirstWholeOccurrence) {
  struct Case {
    std::string_view hay, needle;
    // An empty needle is found at 0, and a needle longer than the haystack is found nowhere.
    long at;  // -1: none
  } cases[] = {
      {"abcabc", "abc", 0}, {"xxabcabc", "bca", 3}, {"aaab", "aab", 1}, {"abc", "abcd", -1},
      {"abc", "", 0},       {"", "a", -1},          {"ab\0c"sv, "\0c"sv, 2}, {"abab", "bb", -1},
      {"tail", "il", 2},
  };
  for (const auto& c : cases) {
    const char* p = find_bytes(c.hay.data(), c.hay.size(), c.needle.data(), c.needle.size());
    EXPECT_EQ(p ? p - c.hay.data() : -1, c.at) << c.hay << " / " << c.needle;
  }
}

TEST(BytesTest, ByteFinderAgreesWithAPlainSearch) {
  // Needles at either end, overlapping prefixes, bytes above 0x7F and NUL, needles past
  // the 255-byte shift cap, and haystacks of a few letters so hashed pairs collide.
  std::string long_needle(300, 'a');
  // A 300-byte needle of 'a's with one 'b' in the middle follows 1000 'a's, so the only match
  // starts at offset 1000. With one more 'b' appended, the needle is absent.
  long_needle[150] = 'b';
  const std::string long_hay = std::string(1000, 'a') + long_needle + "a";
  struct Case {
    std::string hay, needle;
  } cases[] = {
      {"quarterly report", "quarterly"},
      {"report quarterly", "quarterly"},
      {"aaaaaaaaaaaaaaab", "aab"},
      {"abababababababac", "ababac"},
      {"abababababababab", "ababac"},
      {"x", ""},
      {"", "ab"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC and \xC3\x9F", "\xC3\x9F"},
      {std::string("a\0b\0c", 5), std::string("\0c", 2)},
      {long_hay, long_needle},
      {long_hay, long_needle + "b"},
  };
  for (const auto& c : cases) {
    const ByteFinder f(c.needle);
    const char* p = f.find(c.hay.data(), c.hay.size());
    const size_t want = std::string_view(c.hay).find(c.needle);
    EXPECT_EQ(p ? static_cast<size_t>(p - c.hay.data()) : std::string_view::npos, want) << c.needle;
  }
  // Every needle cut from a random text over a small alphabet, and some that are not in it.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string hay(std::uniform_int_distribution<size_t>(0, 400)(rng), '\0');
    // Odd rounds draw bytes from 'a' to 'c', so partial matches are frequent. Even rounds use all
    // 256 byte values, NUL included.
    const int letters = round % 2 ? 3 : 256;
    for (auto& ch : hay) ch = static_cast<char>(std::uniform_int_distribution<int>(0, letters - 1)(rng) + (letters == 3 ? 'a' : 0));
    std::string needle;
    const size_t len = std::uniform_int_distribution<size_t>(1, 12)(rng);
    // In two rounds of three, the needle is cut from the haystack and must be found. Otherwise it
    // is a run of 'b's, which may or may not occur.
    if (round % 3 && hay.size() >= len) {
      needle = hay.substr(std::uniform_int_distribution<size_t>(0, hay.size() - len)(rng), len);
    } else {
      needle.assign(len, 'b');
    }
    const char* p = ByteFinder(needle).find(hay.data(), hay.size());
    const char* q = find_bytes(hay.data(), hay.size(), needle.data(), needle.size());
    const size_t want = std::string_view(hay).find(needle);
    ASSERT_EQ(p ? static_cast<size_t>(p - hay.data()) : std::string_view::npos, want) << round;
    ASSERT_EQ(q ? static_cast<size_t>(q - hay.data()) : std::string_view::npos, want) << round;
  }
}

// Offsets must match a plain search of the ASCII-lowered text. The bytes '@', '[', '`' and '{' sit
// beside the letter ranges and must not fold.
TEST(BytesTest, CaseBlindFinderAgreesWithASearchOfTheLoweredText) {
  // Letters in both cases, the bytes next to A-Z and a-z, and bytes above 0x7F, which
  // match only themselves.
  const std::string alphabet = "aAbB@[`{zZ\xC3\xA4";
  auto lowered = [](std::string t) {
    for (auto& ch : t)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return t;
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string hay(std::uniform_int_distribution<size_t>(0, 300)(rng), '\0');
    for (auto& ch : hay) ch = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    const std::string low = lowered(hay);
    const size_t len = std::uniform_int_distribution<size_t>(1, 10)(rng);
    std::string needle = round % 3 && low.size() >= len
                             ? low.substr(std::uniform_int_distribution<size_t>(0, low.size() - len)(rng), len)
                             : std::string(len, 'b');
    const char* p = ByteFinder(needle, true).find(hay.data(), hay.size());
    ASSERT_EQ(p ? static_cast<size_t>(p - hay.data()) : std::string_view::npos, low.find(needle)) << round;
  }
  const std::string_view one = "aX";
  EXPECT_EQ(ByteFinder("x", true).find(one.data(), one.size()), one.data() + 1);
}

TEST(BytesTest, CaseBlindFinderFindsTheNeedleAtEveryOffset) {
  // Needles of letters and not, in any case, at every place of a 16-byte step, at the
  // end of the text, beside a near miss and cut off by the end.
  const std::string needles[] = {"zahlungserinnerung", "ab", "x-1", "@a", "q", "northwind-traders"};
  for (const auto& needle : needles) {
    const ByteFinder f(needle, true);
    std::string upper = needle;
    for (auto& ch : upper)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    // Offsets 0 to 69 place the needle at each position of a 16-byte step, followed by tails of 0
    // to 18 bytes.
    for (size_t at = 0; at < 70; ++at) {
      for (size_t tail = 0; tail < 20; tail += 3) {
        for (const std::string& spelled : {needle, upper}) {
          std::string hay(at, '.');
          // The needle's bytes but its last, uppercased, end one byte before the match. For
          // example, "ab" at 5 gives "...A.ab", a near miss that must not be reported.
          if (at >= needle.size()) hay.replace(at - needle.size(), needle.size() - 1, upper.substr(0, needle.size() - 1));
          hay += spelled + std::string(tail, '.');
          const char* p = f.find(hay.data(), hay.size());
          ASSERT_EQ(p ? static_cast<long>(p - hay.data()) : -1L, static_cast<long>(at)) << needle << " " << at;
          // Cut one byte short of the whole needle, the search must find nothing.
          const size_t cut = at + needle.size() - 1;
          ASSERT_EQ(f.find(hay.data(), cut), nullptr) << needle << " " << at;
        }
      }
    }
  }
}

// Newlines go at `at` and two bytes before it, and the later one is wanted. For example, n=5 and
// at=5 leaves only s[3], while n=1 and at=1 holds none, so null is expected.
TEST(BytesTest, FindLastByteGivesTheLastAtEveryOffset) {
  for (size_t n = 0; n < 80; ++n) {
    for (size_t at = 0; at <= n; ++at) {
      std::string s(n, 'a');
      if (at < n) s[at] = '\n';
      if (at >= 2) s[at - 2] = '\n';
      const char* want = at < n ? s.data() + at : (at >= 2 ? s.data() + at - 2 : nullptr);
      ASSERT_EQ(find_last_byte(s.data(), '\n', n), want) << n << " " << at;
    }
  }
}

TEST(BytesTest, FindLastByteLooksOnlyInsideTheRange) {
  std::string_view s = "a\nb\nc";
  EXPECT_EQ(find_last_byte(s.data(), '\n', s.size()), s.data() + 3);
  // A length of 3 sees only the newline at offset 1, and lengths 1 and 0 see none.
  EXPECT_EQ(find_last_byte(s.data(), '\n', 3), s.data() + 1);
  EXPECT_EQ(find_last_byte(s.data(), '\n', 1), nullptr);
  EXPECT_EQ(find_last_byte(s.data(), '\n', 0), nullptr);
}

}  // namespace
}  // namespace pellor
