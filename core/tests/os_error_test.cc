// The kind an operating-system error gets, which is all code above the
// platform layer may look at.
#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/target.h"

namespace pellor {
namespace {

TEST(OsErrorTest, EachSystemCodeGetsItsPortableKind) {
  struct Case {
    int posix, windows;
    ErrorKind kind;
  } cases[] = {
      {2, 2, ErrorKind::NotFound},            // ENOENT, ERROR_FILE_NOT_FOUND
      {20, 67, ErrorKind::NotFound},          // ENOTDIR, ERROR_BAD_NET_NAME
      {13, 5, ErrorKind::PermissionDenied},   // EACCES, ERROR_ACCESS_DENIED
      {1, 1314, ErrorKind::PermissionDenied}, // EPERM, ERROR_PRIVILEGE_NOT_HELD
      {17, 80, ErrorKind::AlreadyExists},     // EEXIST, ERROR_FILE_EXISTS
      {17, 183, ErrorKind::AlreadyExists},    // EEXIST, ERROR_ALREADY_EXISTS
      {110, 10060, ErrorKind::TimedOut},      // ETIMEDOUT, WSAETIMEDOUT
      {5, 32, ErrorKind::Other},              // EIO, ERROR_SHARING_VIOLATION
      {28, 112, ErrorKind::Other},            // ENOSPC, ERROR_DISK_FULL
  };
  for (const auto& c : cases) {
    const int code = os::kWindows ? c.windows : c.posix;
    const Error e = os::os_error(code, "open x: ");
    EXPECT_EQ(e.kind, c.kind) << code;
    EXPECT_EQ(e.os_code, code);
    EXPECT_TRUE(e.text.starts_with("open x: ")) << e.text;
    EXPECT_TRUE(e.text.ends_with(" (os error " + std::to_string(code) + ")")) << e.text;
  }
}

}  // namespace
}  // namespace pellor
