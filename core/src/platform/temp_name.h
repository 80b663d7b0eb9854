// The private name of a temporary file beside a target, the same on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace pellor {

// "<name>.<pid>-<16 hex>.tmp" in the folder of `path`, the name part shortened
// so the whole stays within the file system's name limit. The random part
// comes from the OS generator, so no one can predict or hold the name.
[[nodiscard]] Result<std::string> private_temp_path(const std::string& path);

class Env;
// Removes the private temporary files directly in `folder` that were last
// written before `before_unix_secs` by a process that no longer runs (a
// writer killed half-way leaves them); their paths. Links, folders and other
// names are left alone; a folder that cannot be listed gives none.
std::vector<std::string> remove_stale_temp_files(Env& env, const std::string& folder, std::int64_t before_unix_secs);

}  // namespace pellor
