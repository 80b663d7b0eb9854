// Socket address text, the same on every platform.
#pragma once

#include <string>
#include <string_view>

namespace pellor::net {

// "host:port" or "[v6]:port" into its two pieces (brackets dropped); false when
// it has no port or the port is not a number up to 65535.
bool split_host_port(std::string_view text, std::string& host, std::string& port);

}  // namespace pellor::net
