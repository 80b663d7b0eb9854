/*
 * Checks that extract_addresses gives every token holding an '@' with text on both sides, in input
 * order, keeping duplicates and case. It also checks that next_address_token hands out views into
 * the text it was given until it yields nothing, and then keeps yielding nothing.
 */
#include "address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellor {
namespace {

using Tokens = std::vector<std::string>;

TEST(AddressTest, ExtractsTokensInOrder) {
  struct Case {
    std::string text;
    Tokens want;
  };
  // Tokens break at Unicode white space and at , ; < > ( and ). Dots and quotes at a token's ends
  // are dropped, while colons, brackets and inner quotes stay.
  const Case cases[] = {
      {"", {}},
      {" ,;<>()\t\r\n", {}},
      {"\"Ann Lee\" <ann@example.com>", {"ann@example.com"}},
      {"a@x.org, b@y.org, c@z.org", {"a@x.org", "b@y.org", "c@z.org"}},
      {"a@x.org, b@y.org, a@x.org", {"a@x.org", "b@y.org", "a@x.org"}},
      {"write to ann@example.com.", {"ann@example.com"}},
      {"first.last@example.com", {"first.last@example.com"}},
      {"..\"ann@example.com\".\"", {"ann@example.com"}},
      {"ann@example.com: hi", {"ann@example.com:"}},
      {"[ann@example.com]", {"[ann@example.com]"}},
      {"a\"b@c\"d", {"a\"b@c\"d"}},
      {"@ a@ @b @@ \"@x\" y@. a@b", {"a@b"}},
      {"a@b@c", {"a@b@c"}},
      {"team: ;", {}},
      {"Ann@Example.com ann@example.com", {"Ann@Example.com", "ann@example.com"}},
      {"a@x.org\u00a0b@y.org\u3000c@z.org\u2028d@w.org", {"a@x.org", "b@y.org", "c@z.org", "d@w.org"}},
      {"\u00e4@\u00f6.de", {"\u00e4@\u00f6.de"}},
      // Invalid UTF-8 neither separates nor breaks the walk.
      {"\xff@\xe3\x80 b@c", {"\xff@\xe3\x80", "b@c"}},
      {"a@b\xe3\x80", {"a@b\xe3\x80"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_addresses(c.text), c.want) << c.text;
}

TEST(AddressTest, TokensAreSlicesOfTheInput) {
  const std::string text = "To: <a@x.org>, b@y.org";
  AddressTokenizer tokenizer{text};
  auto first = next_address_token(tokenizer);
  ASSERT_TRUE(first);
  // The first token starts at offset 5, just past "To: <", so it points into the input text
  // itself.
  EXPECT_EQ(first->data(), text.data() + 5);
  EXPECT_EQ(*first, "a@x.org");
  auto second = next_address_token(tokenizer);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "b@y.org");
  EXPECT_FALSE(next_address_token(tokenizer));
  EXPECT_FALSE(next_address_token(tokenizer));
}

}  // namespace
}  // namespace pellor
