// The service's integrity checks: the scheduled check of `run` and the
// manifest look-up of the `timestamp` command.
#pragma once

#include <optional>
#include <string>

#include "console.h"
#include "service_config.h"
#include "tsa.h"

namespace pellor::keepd {

// Writes the next manifest and reports it as event lines; has it time-stamped
// when nothing was changed or removed, the chain holds and a TSA is
// configured, never over an existing reply. Never fails: every problem is a
// line on the console's error stream.
void run_integrity_check(const Config& config, Console& console, const TsaLimits& limits = {});

// Path of the manifest with the highest number (the first listed among equal
// numbers), or none when manifest_dir holds none or cannot be listed.
std::optional<std::string> find_latest_manifest(const std::string& manifest_dir);

}  // namespace pellor::keepd
