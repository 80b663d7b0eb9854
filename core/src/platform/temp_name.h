// The private name of a temporary file beside a target, the same on every platform.
#pragma once

#include <string>

#include "error.h"

namespace pellor {

// "<name>.<pid>-<16 hex>.tmp" in the folder of `path`, the name part shortened
// so the whole stays within the file system's name limit. The random part
// comes from the OS generator, so no one can predict or hold the name.
[[nodiscard]] Result<std::string> private_temp_path(const std::string& path);

}  // namespace pellor
