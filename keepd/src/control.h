// The one command dispatcher behind the control API and the web UI.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "service_config.h"
#include "tokens.h"

namespace pellor::keepd {

// Reply lines (possibly none) or one error text.
using ControlResult = std::expected<std::vector<std::string>, std::string>;

// Runs one command line (already trimmed) for a caller of the given role: the
// verb is upper-cased (full Unicode mapping), the role is checked before any
// argument, then the same operations as the command line run. Nothing is
// written to a connection; operations may warn on `console`.
ControlResult execute_control_command(const Config& config, Role role, std::string_view line,
                                      Console& console);

}  // namespace pellor::keepd
