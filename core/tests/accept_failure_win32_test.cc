// Which failed accepts the servers retry at once and silently.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "platform/socket.h"

namespace pellor::net::sock {
namespace {

// The Winsock codes map to the same three kinds: a reset or aborted connection is retried, while a
// non-socket, an invalid argument, an uninitialised Winsock and the code 0 are Lasting.
TEST(AcceptFailureTest, ByCode) {
  const struct {
    int code;
    AcceptFailure want;
  } cases[] = {
      {WSAEWOULDBLOCK, AcceptFailure::TryAgain},  {WSAECONNRESET, AcceptFailure::TryAgain},
      {WSAECONNABORTED, AcceptFailure::TryAgain}, {WSAEINTR, AcceptFailure::TryAgain},
      {WSAEMFILE, AcceptFailure::OutOfDescriptors}, {WSAENOBUFS, AcceptFailure::OutOfDescriptors},
      {WSAENOTSOCK, AcceptFailure::Lasting},      {WSAEINVAL, AcceptFailure::Lasting},
      {WSANOTINITIALISED, AcceptFailure::Lasting}, {0, AcceptFailure::Lasting},
  };
  // The printed code names the entry that failed.
  for (const auto& c : cases) EXPECT_EQ(accept_failure(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace pellor::net::sock
