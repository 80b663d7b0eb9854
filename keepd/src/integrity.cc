/*
 * Runs the scheduled integrity check. It writes the next manifest, weighs the manifest's removals
 * against purge-audit.log, prints event lines and records the outcome. When the check is clean, it
 * asks a TSA to stamp the manifest. run_integrity_check sets the order: weigh_removals diffs the
 * baseline and the new manifest again, so every removed object is weighed and not only the named
 * ones, and its RemovalAccount feeds unexplained_findings, removal_account_text and
 * integrity_finding_lines. report_integrity_alert decides whether the check alerts, and only a
 * check without an alert prints its ok line and may be stamped.
 */
#include "integrity.h"

#include <unordered_set>

#include "check_record.h"
#include "dates.h"
#include "manifest.h"
#include "manifest_chain.h"
#include "manifest_diff.h"
#include "platform/fs.h"
#include "purge_audit.h"
#include "text.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kBrokenChainAlert = ": broken chain: ";
constexpr std::string_view kAliasesNote =
    " (further names of archived files or folders, not walked again; remove them)";

// Every path of the baseline that the new manifest lacks, as the digest of the
// object it names (paths that name none cannot be a purge's).
Status removed_objects(const std::string& before, const std::string& now, std::unordered_set<std::string>& gone) {
  // The merge below only moves each reader forward, so it relies on both manifests yielding their
  // paths in ascending order.
  PELLOR_TRY(old, BaselineGroups::open(before, scan_manifest_file(before, false)));
  PELLOR_TRY(cur, BaselineGroups::open(now, scan_manifest_file(now, false)));
  PELLOR_TRY(a, old.next());
  PELLOR_TRY(b, cur.next());
  while (a) {
    // Skip new paths that sort before a. For example, with old {a,c} and new {b,c}: a meets b,
    // which differs, so a is gone; c skips past b and matches.
    while (b && b->path < a->path) {
      PELLOR_TRY(next, cur.next());
      b = std::move(next);
    }
    if (!b || b->path != a->path) {
      // A removed path that names no object gives an empty digest and is dropped, since only
      // objects can be purged.
      if (std::string d = digest_of_object_path(a->path); !d.empty()) gone.insert(std::move(d));
    }
    PELLOR_TRY(next, old.next());
    a = std::move(next);
  }
  return {};
}

}  // namespace

RemovalAccount weigh_removals(const Config& config, const ManifestReport& r) {
  RemovalAccount out;
  // With no removals there is nothing to weigh, and count stays 0.
  if (r.removed == 0) return out;
  auto weighed = [&]() -> Result<std::unordered_set<std::string>> {
    std::unordered_set<std::string> gone;
    // Without a baseline no removal can be tied to an object, so the set stays empty and no
    // removal counts as purged.
    if (!r.baseline_path.empty()) {
      if (auto s = removed_objects(r.baseline_path, fs::join_path(config.manifest_dir, manifest_file_name(r.seq)),
                                   gone);
          !s)
        return fail(s.error());
    }
    if (gone.empty()) return gone;
    // Only the digests that left the manifest are looked up in the audit log.
    return purged_removals(fs::join_path(config.index_dir, "purge-audit.log"), config.manifest_dir, gone, r.seq);
  }();
  // A failed weighing leaves count at 0, so any removal then raises an alert, and the account text
  // gives the reason.
  if (!weighed) {
    out.error = weighed.error().text;
    return out;
  }
  out.purged = std::move(*weighed);
  // count is the number of distinct purged digests, and unexplained_findings compares it with
  // r.removed.
  out.count = out.purged.size();
  return out;
}

bool unexplained_findings(const ManifestReport& r, const RemovalAccount& removals) {
  // For example, removed=5 with 3 accounted for is unexplained; removed=3 with 3 accounted for is
  // explained, unless something changed.
  return r.changed != 0 || removals.count < r.removed;
}

std::optional<std::string> removal_account_text(const ManifestReport& r, const RemovalAccount& removals) {
  if (r.removed == 0) return std::nullopt;
  if (removals.error) return "removals not weighed against purge-audit.log: " + *removals.error;
  if (removals.count == 0) return std::nullopt;
  const std::string n = std::to_string(r.removed);
  // For example, with removed=5, count 5 gives "all 5 removals are in purge-audit.log" and count 2
  // gives "2 of 5 removals are in purge-audit.log".
  if (removals.count >= r.removed) return "all " + n + " removals are in purge-audit.log";
  return std::to_string(removals.count) + " of " + n + " removals are in purge-audit.log";
}

std::vector<std::string> integrity_finding_lines(const ManifestReport& r, const RemovalAccount& removals) {
  std::vector<std::string> out;
  for (const auto& path : r.changed_paths) out.push_back("changed " + path);
  // The report names only the first paths; for example, changed=25 with 20 named adds "5 more
  // changed".
  if (r.changed > r.changed_paths.size())
    out.push_back(std::to_string(r.changed - r.changed_paths.size()) + " more changed");
  for (const auto& path : r.removed_paths) {
    std::string d = digest_of_object_path(path);
    // A path is marked purged only when its digest is among those the audit log accounts for.
    out.push_back("removed " + path + (!d.empty() && removals.purged.contains(d) ? " (purged)" : ""));
  }
  if (r.removed > r.removed_paths.size())
    out.push_back(std::to_string(r.removed - r.removed_paths.size()) + " more removed");
  return out;
}

std::vector<std::string> integrity_alias_lines(const ManifestReport& r) {
  std::vector<std::string> out;
  for (const auto& path : r.alias_paths) out.push_back("alias " + path);
  if (r.aliases > r.alias_paths.size()) out.push_back(std::to_string(r.aliases - r.alias_paths.size()) + " more aliases");
  return out;
}

bool report_integrity_alert(const Config&, const ManifestReport& r, const RemovalAccount& removals,
                            Console& console) {
  bool alert = false;
  const std::string manifest = "manifest #" + std::to_string(r.seq);
  auto account = removal_account_text(r, removals);
  // Removals alone raise an alert only when the audit log explains fewer of them than were found.
  if (unexplained_findings(r, removals)) {
    console.err(event_line("INTEGRITY ALERT " + manifest + ": changed=" + std::to_string(r.changed) +
                           " removed=" + std::to_string(r.removed) +
                           " (reconcile removed vs purge-audit; changed=tamper)"));
    for (const auto& line : integrity_finding_lines(r, removals)) console.err(event_line(manifest + " " + line));
    if (account) console.err(event_line(manifest + " " + *account));
    alert = true;
  }
  if (!r.chain_ok) {
    console.err(event_line("INTEGRITY ALERT " + manifest + std::string(kBrokenChainAlert) + r.chain_error));
    alert = true;
  }
  // Aliases print an anomaly but leave alert unchanged.
  if (r.aliases != 0) {
    console.err(event_line("INTEGRITY ANOMALY " + manifest + ": aliases=" + std::to_string(r.aliases) +
                           std::string(kAliasesNote)));
    for (const auto& line : integrity_alias_lines(r)) console.err(event_line(manifest + " " + line));
  }
  return alert;
}

void run_integrity_check(const Config& config, Console& console, const TsaLimits& limits) {
  auto report = write_integrity_manifest(config.archive_dir, config.manifest_dir, get_unix_seconds());
  // A manifest that could not be written gets one error line, with no recorded outcome and no
  // stamp.
  if (!report) {
    console.err(event_line("integrity check failed: " + report.error().text));
    return;
  }
  const ManifestReport& r = *report;
  // A stamp would vouch for a manifest whose check did not hold.
  const RemovalAccount removals = weigh_removals(config, r);
  const bool alert = report_integrity_alert(config, r, removals, console);
  // Only a check without an alert prints its ok line, preceded by the account of audited removals
  // if there is one.
  if (!alert) {
    if (auto account = removal_account_text(r, removals))
      console.out(event_line("manifest #" + std::to_string(r.seq) + " " + *account));
    console.out(event_line("integrity check #" + std::to_string(r.seq) + " ok: files=" +
                           std::to_string(r.files) + " added=" + std::to_string(r.added)));
  }
  // After the check's own lines: the record waits for the manifest lock behind other checks.
  record_check_outcome(config, r, alert, console);
  if (alert) return;
  // As the timestamp command, never over removals, even audited ones.
  if (trim_white_space(config.tsa_url).empty() || r.removed != 0) return;
  std::string path = fs::join_path(config.manifest_dir, manifest_file_name(r.seq));
  // NeverReplace keeps any existing reply. A failure here only prints a non-fatal line, because
  // the outcome is already recorded.
  auto stamped = timestamp_manifest(config.tsa_url, path, limits, ReplyWrite::NeverReplace);
  if (stamped) {
    console.out(event_line("manifest #" + std::to_string(r.seq) + " timestamped -> " + *stamped));
  } else {
    console.err(event_line("timestamp (non-fatal) failed: " + stamped.error().text + tsa_url_note(config.tsa_url)));
  }
}

std::optional<std::string> find_latest_manifest(const std::string& manifest_dir) {
  // The listing is sorted stably by number, so the first of the highest
  // number's run is the one listed first.
  auto all = list_manifests(manifest_dir);
  // An empty or unlistable folder gives none.
  if (all.empty()) return std::nullopt;
  std::uint64_t top = all.back().first;
  for (const auto& [seq, path] : all) {
    if (seq == top) return path;
  }
  return std::nullopt;
}

}  // namespace pellor::keepd
