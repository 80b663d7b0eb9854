/*
 * Half-closes a client socket: the peer sees end of stream, while this side can still receive the
 * reply.
 */
#include <sys/socket.h>

#include "platform/net_half_close.h"
#include "platform/os.h"

namespace pellor::net {

Status shutdown_send(const ClientSocket& socket) {
  if (::shutdown(socket.native(), SHUT_WR) != 0) return fail(os::last_os_error());
  return {};
}

}  // namespace pellor::net
