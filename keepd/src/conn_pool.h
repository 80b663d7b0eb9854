// The accept-and-serve loop both servers share: connections are served on a
// bounded number of threads at once, so one idle or slow client never holds
// a server for the others. Commands meet each other only in files, where the
// locks of the index and the manifests keep writers one at a time.
#pragma once

#include <functional>
#include <string_view>

#include "console.h"
#include "error.h"
#include "platform/net_server.h"

namespace pellor::keepd {

// Serves one accepted connection; what it prints goes to the console it is given.
using ConnectionServer = std::function<Status(net::Connection&, Console&)>;

// Never returns. Each connection gets a console of its own, handed on whole to
// `console` when the connection is done, so lines of connections served at the
// same time never interleave. A failed accept prints "<label> accept error: {}"
// and a failed connection "<label> conn error: {}".
[[noreturn]] void serve_connections(const net::Listener& listener, size_t threads, std::string_view label,
                                    Console& console, const ConnectionServer& serve);

}  // namespace pellor::keepd
