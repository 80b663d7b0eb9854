// The service's integrity checks: the scheduled check of `run` and the
// manifest look-up of the `timestamp` command.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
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

// What purge-audit.log in index_dir accounts for among a check's removals
// (purged_removals): every removed path is weighed, not only the named ones.
struct RemovalAccount {
  std::unordered_set<std::string> purged;  // digests of the removed objects a purge accounts for
  std::uint64_t count = 0;                 // removed paths accounted for
  std::optional<std::string> error;        // why none could be weighed
};
RemovalAccount weigh_removals(const Config& config, const ManifestReport& r);
// Changed objects, or removals the audit trail does not explain.
bool unexplained_findings(const ManifestReport& r, const RemovalAccount& removals);

// The changed and removed objects a check found, one text each, as
// "changed <path>" / "removed <path>" (" (purged)" when `removals` accounts for
// it), then "<n> more changed|removed" when the report named only the first
// ones. Empty when nothing changed or was removed.
std::vector<std::string> integrity_finding_lines(const ManifestReport& r, const RemovalAccount& removals);

// The aliases a check met (ManifestReport::aliases), "alias <path>" each, then
// "<n> more aliases" when the report named only the first ones.
std::vector<std::string> integrity_alias_lines(const ManifestReport& r);

// Writes the INTEGRITY ALERT event lines of a check with findings the audit
// trail does not explain (changed, removed, a broken chain) and the objects
// named, to the console's error stream, then the aliases met, if any. Every
// check, whoever asked for it, calls this. Whether there was an alert: an alias alone hides
// nothing, as what it leads to is checked under its own name.
bool report_integrity_alert(const Config& config, const ManifestReport& r, const RemovalAccount& removals,
                            Console& console);

// "all <n> removals are in purge-audit.log" when the account explains every
// removal, else "<k> of <n> removals are in purge-audit.log" or why they could
// not be weighed; none when no removal is accounted for.
std::optional<std::string> removal_account_text(const ManifestReport& r, const RemovalAccount& removals);

// Path of the manifest with the highest number (the first listed among equal
// numbers), or none when manifest_dir holds none or cannot be listed.
std::optional<std::string> find_latest_manifest(const std::string& manifest_dir);

}  // namespace pellor::keepd
