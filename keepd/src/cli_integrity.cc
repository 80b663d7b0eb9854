// The integrity commands: verify and timestamp.
#include "commands.h"
#include "dates.h"
#include "integrity.h"
#include "manifest.h"
#include "platform/fs.h"
#include "text.h"
#include "tsa.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kBrokenChainLine = "!! CHAIN BROKEN: ";
constexpr std::string_view kNotStampedBroken = "timestamp failed: broken chain: ";
// Shown when `timestamp` runs without a tsa_url.
constexpr const char* kExampleTsaUrl = "http://timestamp.digicert.com";

}  // namespace

int handle_verify_command(const Config& config, const Words&, Console& console) {
  auto report = write_integrity_manifest(config.archive_dir, config.manifest_dir, get_unix_seconds());
  if (!report) {
    console.err("verify failed: " + report.error().text + "\n");
    return 0;
  }
  const ManifestReport& r = *report;
  std::string changed = std::to_string(r.changed);
  std::string removed = std::to_string(r.removed);
  std::string text = "manifest #" + std::to_string(r.seq) + "  files=" + std::to_string(r.files) +
                     "  top=" + r.top.substr(0, 16) + "\n" +
                     "since last check: added=" + std::to_string(r.added) + " changed=" + changed +
                     " removed=" + removed + "\n" +
                     "chain_ok=" + (r.chain_ok ? "true" : "false") + "\n";
  if (!r.chain_ok) text += std::string(kBrokenChainLine) + r.chain_error + "\n";
  if (r.changed != 0 || r.removed != 0) {
    text += "!! TAMPER SUSPECTED: changed=" + changed + " removed=" + removed +
            " \u2014 reconcile `removed` against purge-audit.log; `changed` is never legitimate.\n";
    for (const auto& line : integrity_finding_lines(config, r)) text += "   " + line + "\n";
  } else if (r.chain_ok) {
    text += "integrity OK (no changed/removed records since last check)\n";
  }
  console.out(text);
  (void)report_integrity_alert(config, r, console);
  return 0;
}

int handle_timestamp_command(const Config& config, const Words&, Console& console) {
  if (trim_white_space(config.tsa_url).empty()) {
    console.err(std::string("no TSA configured \u2014 set tsa_url (e.g. ") + kExampleTsaUrl +
                ") in keepd.cfg\n");
    return 2;
  }
  if (!find_latest_manifest(config.manifest_dir)) {
    // Only to have something to stamp; its report and error are not shown,
    // but a manifest that follows a broken chain is not stamped.
    auto first = write_integrity_manifest(config.archive_dir, config.manifest_dir, get_unix_seconds());
    if (first && !first->chain_ok) {
      console.err(std::string(kNotStampedBroken) + first->chain_error + "\n");
      return 1;
    }
  }
  auto manifest = find_latest_manifest(config.manifest_dir);
  if (!manifest) {
    console.err("no manifest to timestamp\n");
    return 0;
  }
  auto stamped = timestamp_manifest(config.tsa_url, *manifest);
  if (!stamped) {
    console.err("timestamp failed: " + stamped.error().text + "\n");
    return 1;
  }
  auto info = fs::stat_path(*stamped);
  std::uint64_t size = info ? info->size : 0;
  console.out("timestamped " + *manifest + " -> " + *stamped + " (" + std::to_string(size) +
              " bytes). Verify with: openssl ts -reply -in " + *stamped + " -text\n");
  return 0;
}

}  // namespace pellor::keepd
