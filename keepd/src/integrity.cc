#include "integrity.h"

#include "dates.h"
#include "manifest.h"
#include "platform/fs.h"
#include "text.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kBrokenChainAlert = ": broken chain: ";

}  // namespace

void run_integrity_check(const Config& config, Console& console, const TsaLimits& limits) {
  auto report = write_integrity_manifest(config.archive_dir, config.manifest_dir, get_unix_seconds());
  if (!report) {
    console.err(event_line("integrity check failed: " + report.error().text));
    return;
  }
  const ManifestReport& r = *report;
  bool alert = false;
  if (r.changed != 0 || r.removed != 0) {
    console.err(event_line("INTEGRITY ALERT manifest #" + std::to_string(r.seq) +
                           ": changed=" + std::to_string(r.changed) + " removed=" + std::to_string(r.removed) +
                           " (reconcile removed vs purge-audit; changed=tamper)"));
    alert = true;
  }
  if (!r.chain_ok) {
    console.err(event_line("INTEGRITY ALERT manifest #" + std::to_string(r.seq) + std::string(kBrokenChainAlert) +
                           r.chain_error));
    alert = true;
  }
  // A stamp would vouch for a manifest whose check did not hold.
  if (alert) return;
  console.out(event_line("integrity check #" + std::to_string(r.seq) + " ok: files=" +
                         std::to_string(r.files) + " added=" + std::to_string(r.added)));
  if (trim_white_space(config.tsa_url).empty()) return;
  std::string path = fs::join_path(config.manifest_dir, manifest_file_name(r.seq));
  auto stamped = timestamp_manifest(config.tsa_url, path, limits, ReplyWrite::NeverReplace);
  if (stamped) {
    console.out(event_line("manifest #" + std::to_string(r.seq) + " timestamped -> " + *stamped));
  } else {
    console.err(event_line("timestamp (non-fatal) failed: " + stamped.error().text));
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
