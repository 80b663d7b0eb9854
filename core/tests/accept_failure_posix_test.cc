// Which failed accepts the servers retry at once and silently.
#include <errno.h>

#include <gtest/gtest.h>

#include "platform/socket.h"

namespace pellor::net::sock {
namespace {

// Each errno must fall into one of three kinds: TryAgain for an interrupted call, a connection
// lost before it was taken, or a network fault; OutOfDescriptors for exhausted descriptors,
// buffers or memory; Lasting for everything else, the code 0 included.
TEST(AcceptFailureTest, ByCode) {
  const struct {
    int code;
    AcceptFailure want;
  } cases[] = {
      {EAGAIN, AcceptFailure::TryAgain},       {EWOULDBLOCK, AcceptFailure::TryAgain},
      {EINTR, AcceptFailure::TryAgain},        {ECONNABORTED, AcceptFailure::TryAgain},
      {EPROTO, AcceptFailure::TryAgain},       {ENETUNREACH, AcceptFailure::TryAgain},
      {EHOSTUNREACH, AcceptFailure::TryAgain}, {EMFILE, AcceptFailure::OutOfDescriptors},
      {ENFILE, AcceptFailure::OutOfDescriptors}, {ENOBUFS, AcceptFailure::OutOfDescriptors},
      {ENOMEM, AcceptFailure::OutOfDescriptors}, {EBADF, AcceptFailure::Lasting},
      {EINVAL, AcceptFailure::Lasting},        {ENOTSOCK, AcceptFailure::Lasting},
      {0, AcceptFailure::Lasting},
  };
  // The code is printed with each failure, so a mismatch names the errno that caused it.
  for (const auto& c : cases) EXPECT_EQ(accept_failure(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace pellor::net::sock
