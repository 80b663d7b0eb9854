/*
 * Half-closes a client socket: shutdown_send stops further sending so the peer sees the end of the
 * stream, while receiving stays possible.
 */
#include "platform/win32_util.h"

#include "platform/net_half_close.h"
#include "platform/os.h"

namespace pellor::net {

Status shutdown_send(const ClientSocket& socket) {
  if (::shutdown(win32::int_to_socket(socket.native()), SD_SEND) != 0)
    return fail(os::os_error(WSAGetLastError()));
  return {};
}

}  // namespace pellor::net
