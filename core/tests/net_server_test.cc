/*
 * Checks the server side of the network layer through its public calls: how hand-built PeerAddress
 * values are judged as loopback and rendered as text, which address texts Listener::bind accepts
 * or rejects and with what message, and the error when a port is already taken. Every accepted
 * bind asks for port 0, so the system picks a free port, which local_port then reports; no test
 * depends on a fixed port.
 */
#include "platform/net_server.h"
#include "platform/target.h"

#include <gtest/gtest.h>

namespace pellor::net {
namespace {

// Sets the family and the first four bytes; the rest of PeerAddress keeps its defaults.
PeerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  PeerAddress p;
  p.family = PeerAddress::Family::V4;
  p.bytes[0] = a, p.bytes[1] = b, p.bytes[2] = c, p.bytes[3] = d;
  return p;
}

PeerAddress v6(std::array<std::uint8_t, 16> bytes) {
  PeerAddress p;
  p.family = PeerAddress::Family::V6;
  p.bytes = bytes;
  return p;
}

TEST(NetServerTest, LoopbackPeers) {
  struct Case {
    PeerAddress peer;
    bool loopback;
    const char* text;
  } cases[] = {
      {v4(127, 0, 0, 1), true, "127.0.0.1"},
      {v4(127, 255, 3, 9), true, "127.255.3.9"},
      {v4(128, 0, 0, 1), false, "128.0.0.1"},
      {v4(10, 127, 0, 1), false, "10.127.0.1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true, "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false, "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), false, "::ffff:127.0.0.1"},
      {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, "fe80::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_peer(c.peer), c.loopback) << c.text;
    EXPECT_EQ(peer_address_text(c.peer), c.text);
  }
}

TEST(NetServerTest, BindForms) {
  // The bracketed IPv6 form and a host name are accepted as well as a dotted address.
  for (const char* ok : {"127.0.0.1:0", "[::1]:0", "localhost:0"}) {
    auto l = Listener::bind(ok);
    ASSERT_TRUE(l) << ok << ": " << l.error().text;
    EXPECT_NE(l->local_port(), 0) << ok;
  }
  // A missing port, an empty port, a port above 65535 and trailing characters after the port all
  // get the same invalid-address text.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"OFF", "invalid socket address: OFF"},
      {"127.0.0.1", "invalid socket address: 127.0.0.1"},
      {"127.0.0.1:", "invalid socket address: 127.0.0.1:"},
      {"127.0.0.1:65536", "invalid socket address: 127.0.0.1:65536"},
      {"127.0.0.1:80x", "invalid socket address: 127.0.0.1:80x"},
  };
  for (const auto& b : bad) {
    auto l = Listener::bind(b.text);
    ASSERT_FALSE(l) << b.text;
    EXPECT_EQ(l.error().text, b.error);
  }
  // Names under .invalid never resolve. The resolver's own message follows the prefix, so only the
  // prefix is compared: rfind at position 0 returns 0 exactly when the text starts with it.
  auto unresolved = Listener::bind("no-such-host.invalid:1");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text.rfind("cannot resolve no-such-host.invalid:1: ", 0), 0u)
      << unresolved.error().text;
}

TEST(NetServerTest, PortInUseIsAnOsError) {
  auto first = Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(first);
  // The first listener still holds this port, so binding it again must fail.
  auto second = Listener::bind("127.0.0.1:" + std::to_string(first->local_port()));
  ASSERT_FALSE(second);
  const std::string address = "127.0.0.1:" + std::to_string(first->local_port());
  // The message ends with the system's own text and code, which differ between Windows and POSIX.
  EXPECT_EQ(second.error().text, "cannot listen on " + address + ": " + (os::kWindows ? "Only one usage of each socket address (protocol/network address/port) "
                                                "is normally permitted. (os error 10048)"
                                              : "Address already in use (os error 98)"));
}

}  // namespace
}  // namespace pellor::net
