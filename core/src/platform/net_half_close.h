// Ending the sending side of an outgoing connection while still reading the reply.
#pragma once

#include "error.h"
#include "platform/net_client.h"

namespace pellor::net {

// The peer then reads the end of the stream after the bytes already sent.
[[nodiscard]] Status shutdown_send(const ClientSocket& socket);

}  // namespace pellor::net
