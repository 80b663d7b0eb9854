#include "integrity.h"

#include <unordered_set>

#include "check_record.h"
#include "dates.h"
#include "manifest.h"
#include "platform/fs.h"
#include "text.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kBrokenChainAlert = ": broken chain: ";
constexpr std::string_view kAliasesNote =
    " (further names of archived files or folders, not walked again; remove them)";
constexpr std::string_view kPurgeLine = " PURGE digest=";
constexpr std::string_view kPurgeFailedLine = " PURGE-FAILED digest=";

// The digest after `marker` up to the next blank, when the line holds it.
std::optional<std::string> digest_after(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + marker.size());
  return std::string(rest.substr(0, rest.find(' ')));
}

// Digests the audit log records as deleted; a PURGE-FAILED line takes its PURGE back.
std::unordered_set<std::string> purged_digests(const std::string& index_dir) {
  std::unordered_set<std::string> out;
  auto text = fs::read_file(fs::join_path(index_dir, "purge-audit.log"));
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (auto d = digest_after(line, kPurgeLine)) out.insert(*d);
    else if (auto f = digest_after(line, kPurgeFailedLine)) out.erase(*f);
  }
  return out;
}

// "ab/cd/<digest>.m" -> "<digest>".
std::string digest_of_rel_path(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash != std::string_view::npos) rel.remove_prefix(slash + 1);
  if (rel.ends_with(".m")) rel.remove_suffix(2);
  return std::string(rel);
}

}  // namespace

std::vector<std::string> integrity_finding_lines(const Config& config, const ManifestReport& r) {
  std::vector<std::string> out;
  for (const auto& path : r.changed_paths) out.push_back("changed " + path);
  if (r.changed > r.changed_paths.size())
    out.push_back(std::to_string(r.changed - r.changed_paths.size()) + " more changed");
  if (r.removed == 0) return out;
  auto purged = purged_digests(config.index_dir);
  for (const auto& path : r.removed_paths)
    out.push_back("removed " + path + (purged.contains(digest_of_rel_path(path)) ? " (purged)" : ""));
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

bool report_integrity_alert(const Config& config, const ManifestReport& r, Console& console) {
  bool alert = false;
  const std::string manifest = "manifest #" + std::to_string(r.seq);
  if (r.changed != 0 || r.removed != 0) {
    console.err(event_line("INTEGRITY ALERT " + manifest + ": changed=" + std::to_string(r.changed) +
                           " removed=" + std::to_string(r.removed) +
                           " (reconcile removed vs purge-audit; changed=tamper)"));
    for (const auto& line : integrity_finding_lines(config, r)) console.err(event_line(manifest + " " + line));
    alert = true;
  }
  if (!r.chain_ok) {
    console.err(event_line("INTEGRITY ALERT " + manifest + std::string(kBrokenChainAlert) + r.chain_error));
    alert = true;
  }
  if (r.aliases != 0) {
    console.err(event_line("INTEGRITY ANOMALY " + manifest + ": aliases=" + std::to_string(r.aliases) +
                           std::string(kAliasesNote)));
    for (const auto& line : integrity_alias_lines(r)) console.err(event_line(manifest + " " + line));
  }
  return alert;
}

void run_integrity_check(const Config& config, Console& console, const TsaLimits& limits) {
  auto report = write_integrity_manifest(config.archive_dir, config.manifest_dir, get_unix_seconds());
  if (!report) {
    console.err(event_line("integrity check failed: " + report.error().text));
    return;
  }
  const ManifestReport& r = *report;
  // A stamp would vouch for a manifest whose check did not hold.
  const bool alert = report_integrity_alert(config, r, console);
  record_check_outcome(config, r, alert, console);
  if (alert) return;
  console.out(event_line("integrity check #" + std::to_string(r.seq) + " ok: files=" +
                         std::to_string(r.files) + " added=" + std::to_string(r.added)));
  if (trim_white_space(config.tsa_url).empty()) return;
  std::string path = fs::join_path(config.manifest_dir, manifest_file_name(r.seq));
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
  if (all.empty()) return std::nullopt;
  std::uint64_t top = all.back().first;
  for (const auto& [seq, path] : all) {
    if (seq == top) return path;
  }
  return std::nullopt;
}

}  // namespace pellor::keepd
