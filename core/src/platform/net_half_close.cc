/*
 * Half-closes a client connection through sock::shutdown_send.
 */
#include "platform/net_half_close.h"

#include "platform/socket.h"

namespace pellor::net {

Status shutdown_send(const ClientSocket& socket) { return sock::shutdown_send(socket.native()); }

}  // namespace pellor::net
