/*
 * Checks the envelope reader, which takes the block of lines before the first blank line. Each
 * line starts with an upper-case letter and a space; P or S lines give the sender and R lines the
 * recipients. The body offset is the byte count through the blank line. Input that does not start
 * with such a line, or never reaches a blank line, gives an empty envelope with offset 0.
 * EnvelopeParser reads the same block in pieces and must agree with parse_envelope.
 */
#include "envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace pellor {
namespace {

TEST(EnvelopeTest, ParsesSenderRecipientsAndBodyOffset) {
  struct Case {
    std::string name;
    std::string bytes;
    Envelope want;
  };
  // The P line has other tokens before its address, the B token on the second R line is not taken
  // as an address, and the repeat of a is dropped.
  const std::string crlf = "P I=127.0.0.1 <s@x.org>\r\nR <a@x.org>\r\nR B <b@x.org> <a@x.org>\r\n\r\n";
  const Case cases[] = {
      {"CR LF envelope", crlf + "From: f@x.org\r\n\r\nbody", {"s@x.org", {"a@x.org", "b@x.org"}, crlf.size()}},
      {"LF only", "S s@x.org\nR a@x.org\n\nFrom: z@x.org\n\nbody", {"s@x.org", {"a@x.org"}, 21}},
      {"the first blank line ends the block, a later CR LF CR LF too",
       "S s@x.org\nR a@x.org\n\nR c@x.org\r\n\r\nbody", {"s@x.org", {"a@x.org"}, 21}},
      {"LF envelope before a CR LF message",
       "S s@x.org\nR a@x.org\n\nFrom: f@x.org\r\nReply-To: r@x.org\r\n\r\nbody", {"s@x.org", {"a@x.org"}, 21}},
      {"a CR LF blank line after LF lines", "S s@x.org\nR a@x.org\n\r\nRe: c@x.org\r\n\r\n",
       {"s@x.org", {"a@x.org"}, 22}},
      {"LF LF after CR LF lines", "R a@x.org\r\n\nR b@x.org\r\n\r\n", {std::nullopt, {"a@x.org"}, 12}},
      {"a lone CR is no line end", "R a@x.org\r\r\nR b@x.org\r\n\r\n", {std::nullopt, {"a@x.org", "b@x.org"}, 25}},
      {"sender from the first sender line with an address",
       "P none\r\nS <>\r\nS later@x.org\r\nP last@x.org\r\nR a@x.org\r\n\r\n", {"later@x.org", {"a@x.org"}, 56}},
      {"no sender token", "R a@x.org\r\n\r\n", {std::nullopt, {"a@x.org"}, 13}},
      {"repeats dropped, case kept",
       "R a@x.org a@x.org\r\nR A@x.org\r\nR a@x.org\r\n\r\n", {std::nullopt, {"a@x.org", "A@x.org"}, 43}},
      {"lower-case line letters ignored", "R a@x.org\r\nr b@x.org\r\np c@x.org\r\ns d@x.org\r\n\r\n",
       {std::nullopt, {"a@x.org"}, 46}},
      {"invalid UTF-8 reads as U+FFFD", "R \xff" "a@x\xe2\x82.org\r\n\r\n",
       {std::nullopt, {"\uFFFD" "a@x\uFFFD.org"}, 16}},
      {"lower-case first byte", "r a@x.org\r\n\r\nbody", {std::nullopt, {}, 0}},
      {"no space after the letter", "Ra@x.org\r\n\r\nbody", {std::nullopt, {}, 0}},
      {"no blank line", "R a@x.org\r\nbody", {std::nullopt, {}, 0}},
      {"one byte", "R", {std::nullopt, {}, 0}},
      {"empty", "", {std::nullopt, {}, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_envelope(c.bytes), c.want) << c.name;
    // Fed one byte at a time, the parser holds only the block and gives the same result.
    EnvelopeParser parser;
    std::size_t in_block = 0;
    // Each feed returns the bytes it took into the block; feeding stops once the parser is done.
    for (std::size_t i = 0; i < c.bytes.size() && !parser.done(); ++i) in_block += parser.feed(c.bytes.substr(i, 1));
    const Envelope fed = std::move(parser).finish();
    EXPECT_EQ(fed, c.want) << c.name;
    // The sum is compared only when recipients were found, since the cases without any expect an
    // offset of 0.
    if (!fed.recipients.empty()) {
      EXPECT_EQ(in_block, c.want.body_offset) << c.name;
    }
  }
}

TEST(EnvelopeTest, ParserStopsAtTheBlankLineOfALargeFile) {
  const std::string head = "P <s@x.org>\r\nR <a@x.org>\r\n\r\n";
  // 3 MiB of body after the block.
  const std::string message(3 << 20, 'x');
  EnvelopeParser parser;
  EXPECT_EQ(parser.feed(head.substr(0, 10)), 10u);
  EXPECT_FALSE(parser.done());
  // Only the block's remaining bytes are counted; the body in the same piece is not taken.
  EXPECT_EQ(parser.feed(head.substr(10) + message), head.size() - 10);
  EXPECT_TRUE(parser.done());
  // Once done, further input is taken as nothing.
  EXPECT_EQ(parser.feed(message), 0u);
  EXPECT_EQ(std::move(parser).finish(), (Envelope{"s@x.org", {"a@x.org"}, head.size()}));
}

}  // namespace
}  // namespace pellor
