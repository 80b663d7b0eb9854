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
  const std::string crlf = "P I=127.0.0.1 <s@x.org>\r\nR <a@x.org>\r\nR B <b@x.org> <a@x.org>\r\n\r\n";
  const Case cases[] = {
      {"CR LF envelope", crlf + "From: f@x.org\r\n\r\nbody", {"s@x.org", {"a@x.org", "b@x.org"}, crlf.size()}},
      {"LF only", "S s@x.org\nR a@x.org\n\nFrom: z@x.org\n\nbody", {"s@x.org", {"a@x.org"}, 21}},
      {"a later CR LF CR LF wins over LF LF",
       "S s@x.org\nR a@x.org\n\nR c@x.org\r\n\r\nbody", {"s@x.org", {"a@x.org", "c@x.org"}, 34}},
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
  for (const auto& c : cases) EXPECT_EQ(parse_envelope(c.bytes), c.want) << c.name;
}

}  // namespace
}  // namespace pellor
