// The service's integrity checks: the scheduled check of `run` and the
// manifest look-up of the `timestamp` command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "manifest.h"
#include "service_config.h"
#include "tsa.h"

namespace pellor::keepd {

// Writes the next manifest and reports it as event lines; has it time-stamped
// when nothing was changed or removed, the chain holds and a TSA is
// configured, never over an existing reply. Never fails: every problem is a
// line on the console's error stream.
void run_integrity_check(const Config& config, Console& console, const TsaLimits& limits = {});

// The changed and removed objects a check found, one text each, as
// "changed <path>" / "removed <path>" (" (purged)" when purge-audit.log in
// index_dir has a PURGE line for it), then "<n> more changed|removed" when the
// report named only the first ones. Empty when nothing changed or was removed.
std::vector<std::string> integrity_finding_lines(const Config& config, const ManifestReport& r);

// The aliases a check met (ManifestReport::aliases), "alias <path>" each, then
// "<n> more aliases" when the report named only the first ones.
std::vector<std::string> integrity_alias_lines(const ManifestReport& r);

// Writes the INTEGRITY ALERT event lines of a check with findings (changed,
// removed, a broken chain) and the objects named, to the console's error
// stream, then the aliases met, if any; every check, whoever asked for it,
// calls this. Whether there were findings: an alias alone hides nothing, as
// what it leads to is checked under its own name.
bool report_integrity_alert(const Config& config, const ManifestReport& r, Console& console);

// Path of the manifest with the highest number (the first listed among equal
// numbers), or none when manifest_dir holds none or cannot be listed.
std::optional<std::string> find_latest_manifest(const std::string& manifest_dir);

}  // namespace pellor::keepd
