// Address texts for tests: what a peer or an endpoint is, in readable form.
#pragma once

#include <string>

#include "platform/net_client.h"
#include "platform/net_server.h"

namespace pellor::net {

// "127.0.0.1", "::1" and the like.
std::string peer_address_text(const PeerAddress& peer);

// "127.0.0.1:80" or "[::1]:80".
std::string remote_address_text(const RemoteAddress& a);

}  // namespace pellor::net
