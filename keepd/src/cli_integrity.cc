// The integrity commands: verify and timestamp.
#include "archive_setup.h"
#include "check_record.h"
#include "commands.h"
#include "dates.h"
#include "integrity.h"
#include "manifest.h"
#include "object_names.h"
#include "platform/fs.h"
#include "text.h"
#include "tsa.h"

namespace pellor::keepd {
namespace {

// Printed after the "chain_ok=false" line of verify, followed by the chain error the manifest
// report carries.
constexpr std::string_view kBrokenChainLine = "!! CHAIN BROKEN: ";
// Prefix shared by both chain refusals of timestamp: one for a first manifest written here, one
// for the latest manifest's own check.
constexpr std::string_view kNotStampedBroken = "timestamp failed: broken chain: ";
// Appended after the manifest path when the latest manifest was written on top of an earlier
// broken chain.
constexpr const char* kFollowsBreak = " follows a broken chain (prev BROKEN); run verify first\n";
// Appended after the changed/removed counts when the check behind the latest manifest found either
// count nonzero.
constexpr const char* kRunVerifyFirst =
    " (reconcile removed against purge-audit.log; changed is tamper); not stamped\n";
// Shown when `timestamp` runs without a tsa_url.
constexpr const char* kExampleTsaUrl = "http://timestamp.digicert.com";

}  // namespace

// Writes a new manifest of the archive and prints what it found since the previous one, then hands
// the outcome to record_check_outcome. Returns 1 when the archive was never set up or the manifest
// cannot be written. Returns kExitTamper when tamper is suspected, plain objects are misnamed or
// the chain is broken, and 0 otherwise.
int handle_verify_command(const Config& config, const Words&, Console& console) {
  // Which archive was checked, so that a wrong configuration shows at once.
  console.out("config=" + config_file_label(config.config_file) + "  archive_dir=" + config.archive_dir + "\n");
  // A check over folders nobody set up would write a first manifest there and call them sound.
  if (auto never = archive_never_set_up(config)) {
    console.err("verify failed: " + *never + never_set_up_advice(config) + "\n");
    return 1;
  }
  // Each run writes a manifest stamped with the current time; its sequence number is what the
  // report shows as "manifest #".
  auto report = write_integrity_manifest(config.archive_dir, config.manifest_dir, get_unix_seconds());
  if (!report) {
    console.err("verify failed: " + report.error().text + "\n");
    return 1;
  }
  const ManifestReport& r = *report;
  std::string changed = std::to_string(r.changed);
  std::string removed = std::to_string(r.removed);
  // Only the first 16 characters of the top hash are shown; substr keeps a shorter value whole.
  std::string text = "manifest #" + std::to_string(r.seq) + "  files=" + std::to_string(r.files) +
                     "  top=" + r.top.substr(0, 16) + "\n" +
                     "since last check: added=" + std::to_string(r.added) + " changed=" + changed +
                     " removed=" + removed + "\n" +
                     "chain_ok=" + (r.chain_ok ? "true" : "false") + "\n";
  if (!r.chain_ok) text += std::string(kBrokenChainLine) + r.chain_error + "\n";
  // Plain objects are checked against their names; a sealed one by its read-back.
  // The manifest the check compared with already told what it found.
  auto named = find_plain_name_mismatches(config.archive_dir,
                                          fs::join_path(config.manifest_dir, manifest_file_name(r.seq)),
                                          r.baseline_path);
  // A name check that failed counts as no mismatch here; its error is printed separately after the
  // report.
  const bool misnamed = named && named->count != 0;
  const RemovalAccount removals = weigh_removals(config, r);
  const auto account = removal_account_text(r, removals);
  // Removals can be explained by weigh_removals, so an account text may exist without tamper being
  // suspected.
  const bool tamper = unexplained_findings(r, removals);
  // With tamper, the finding lines come before the account; without tamper, the account comes
  // first.
  if (tamper) {
    text += "!! TAMPER SUSPECTED: changed=" + changed + " removed=" + removed +
            " \u2014 reconcile `removed` against purge-audit.log; `changed` is never legitimate.\n";
    for (const auto& line : integrity_finding_lines(r, removals)) text += "   " + line + "\n";
    if (account) text += *account + "\n";
  } else if (account) {
    text += *account + "\n";
    for (const auto& line : integrity_finding_lines(r, removals)) text += "   " + line + "\n";
  } else if (r.chain_ok && !misnamed) {
    text += "integrity OK (no changed/removed records since last check)\n";
  }
  if (misnamed) {
    text += "!! NOT THEIR NAME: " + std::to_string(named->count) +
            " plain object(s) whose SHA-256 is not the digest their name gives; the record is not in them:\n";
    for (const auto& path : named->paths) text += "   " + path + "\n";
    // The count may exceed the listed paths; the remainder is given as a number, e.g. count 12
    // with 10 paths prints "2 more".
    if (named->count > named->paths.size())
      text += "   " + std::to_string(named->count - named->paths.size()) + " more\n";
  }
  if (r.aliases != 0) {
    text += "!! ALIASES: " + std::to_string(r.aliases) +
            " further name(s) of archived files or folders, not walked again; remove them:\n";
    for (const auto& line : integrity_alias_lines(r)) text += "   " + line + "\n";
  }
  console.out(text);
  // Called only after the report is printed, with the alert outcome and the misnamed count (0 when
  // none or unchecked).
  record_check_outcome(config, r, report_integrity_alert(config, r, removals, console), console,
                       misnamed ? named->count : 0);
  if (!named) console.err("verify: object names not checked: " + named.error().text + "\n");
  // A broken chain alone already gives kExitTamper, even without changed or removed records.
  return tamper || misnamed || !r.chain_ok ? kExitTamper : 0;
}

// Stamps the latest manifest through the configured TSA, writing the reply beside the manifest. It
// refuses (status 1) a broken or following-a-break chain or nonzero changed/removed counts, and
// returns status 2 when no TSA URL is set.
int handle_timestamp_command(const Config& config, const Words&, Console& console) {
  // A URL of only white space counts as unset.
  if (trim_white_space(config.tsa_url).empty()) {
    console.err(std::string("no TSA configured \u2014 set tsa_url (e.g. ") + kExampleTsaUrl +
                ") in keepd.cfg\n");
    return 2;
  }
  // With no manifest yet, one is written first, unless the archive was never set up.
  if (!find_latest_manifest(config.manifest_dir)) {
    if (auto never = archive_never_set_up(config)) {
      console.err("timestamp failed: " + *never + never_set_up_advice(config) + "\n");
      return 1;
    }
    // Only to have something to stamp; its report and error are not shown,
    // but a manifest that follows a broken chain is not stamped.
    auto first = write_integrity_manifest(config.archive_dir, config.manifest_dir, get_unix_seconds());
    // A failed write is not reported here; the lookup below then decides what happens.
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
  // A stamp vouches for the manifest to the outside: never for one whose chain
  // does not hold or whose check found records changed or removed.
  auto weighed = check_latest_manifest(config.manifest_dir);
  if (!weighed) {
    console.err("timestamp failed: " + weighed.error().text + "\n");
    return 1;
  }
  if (!weighed->chain_error.empty()) {
    console.err(std::string(kNotStampedBroken) + weighed->chain_error + "\n");
    return 1;
  }
  if (weighed->follows_break) {
    console.err(std::string(kNotStampedBroken) + weighed->path + kFollowsBreak);
    return 1;
  }
  if (weighed->changed != 0 || weighed->removed != 0) {
    console.err("timestamp failed: the check that wrote " + weighed->path + " found changed=" +
                std::to_string(weighed->changed) + " removed=" + std::to_string(weighed->removed) + kRunVerifyFirst);
    return 1;
  }
  auto stamped = timestamp_manifest(config.tsa_url, weighed->path, {}, ReplyWrite::Beside);
  if (!stamped) {
    console.err("timestamp failed: " + stamped.error().text + tsa_url_note(config.tsa_url) + "\n");
    return 1;
  }
  auto info = fs::stat_path(*stamped);
  // A reply whose size cannot be read is reported as 0 bytes; the stamp itself still counts as
  // done.
  std::uint64_t size = info ? info->size : 0;
  console.out("timestamped " + weighed->path + " -> " + *stamped + " (" + std::to_string(size) +
              " bytes). Verify with: openssl ts -verify -data " + weighed->path + " -in " + *stamped +
              " -CAfile <the authority's CA certificate file>; show it with: openssl ts -reply -in " + *stamped +
              " -text\n");
  return 0;
}

}  // namespace pellor::keepd
