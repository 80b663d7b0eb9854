/*
 * Tests the literal-address parsers and the host resolver. The first test gives each host string
 * to both the IPv4 and IPv6 parsers and checks that to_text puts IPv6 in brackets before the port.
 * The second resolves localhost to loopback and expects a name under .invalid to fail with
 * non-empty error text.
 */
#include "platform/net_client.h"

#include <gtest/gtest.h>

namespace pellor::net {
namespace {

TEST(NetClientTest, LiteralAddressesAreRecognisedByFamily) {
  struct Case {
    const char* host;
    bool v4;
    bool v6;
    const char* text;  // of the address with port 80, when it parses
  };
  // Only full dotted-quad IPv4 and unbracketed IPv6 parse; the short form 127.1, bracketed IPv6,
  // names, an octet of 256 and the empty string fail both parsers.
  const Case cases[] = {
      {"127.0.0.1", true, false, "127.0.0.1:80"},
      {"::1", false, true, "[::1]:80"},
      {"2001:db8::7", false, true, "[2001:db8::7]:80"},
      {"[::1]", false, false, ""},
      {"127.1", false, false, ""},
      {"localhost", false, false, ""},
      {"256.0.0.1", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    auto v4 = literal_ipv4_address(c.host, 80);
    auto v6 = literal_ipv6_address(c.host, 80);
    EXPECT_EQ(v4.has_value(), c.v4) << c.host;
    EXPECT_EQ(v6.has_value(), c.v6) << c.host;
    if (v4) {
      EXPECT_EQ(v4->to_text(), c.text);
    }
    if (v6) {
      EXPECT_EQ(v6->to_text(), c.text);
    }
  }
}

TEST(NetClientTest, ResolverGivesLoopbackForLocalhostAndAnErrorForUnknownNames) {
  auto local = resolve_host("localhost", 8080);
  ASSERT_TRUE(local.has_value()) << local.error().text;
  ASSERT_FALSE(local->empty());
  for (const RemoteAddress& a : *local) {
    EXPECT_EQ(a.port, 8080);
    EXPECT_TRUE(a.to_text() == "127.0.0.1:8080" || a.to_text() == "[::1]:8080") << a.to_text();
  }
  // .invalid is reserved never to resolve.
  auto none = resolve_host("no-such-host.invalid", 80);
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(none.error().text.empty());
  EXPECT_EQ(none.error().text.find("os error"), std::string::npos) << none.error().text;
}

}  // namespace
}  // namespace pellor::net
