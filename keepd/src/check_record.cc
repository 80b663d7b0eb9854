/*
 * Turns a manifest check's report into one outcome line and keeps it, with the latest alert, in a
 * small "key = value" file in manifest_dir. record_check_outcome takes the manifest lock, reads
 * the current record through read_check_record, and rewrites the whole file with mode 0600.
 */
#include "check_record.h"

#include "config.h"
#include "dates.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "text.h"

namespace pellor::keepd {

std::string check_outcome_text(const ManifestReport& r, bool alert, std::uint64_t unix_seconds,
                               std::uint64_t misnamed) {
  std::string text;
  // Changed and removed counts are reported only when `alert` is set: changed=2 removed=0 gives
  // "TAMPER SUSPECTED changed=2 removed=0".
  if (alert && (r.changed != 0 || r.removed != 0))
    text = "TAMPER SUSPECTED changed=" + std::to_string(r.changed) + " removed=" + std::to_string(r.removed);
  if (alert && !r.chain_ok) text += (text.empty() ? "" : "; ") + std::string("CHAIN BROKEN");
  // Misnamed objects are reported whether or not `alert` is set.
  if (misnamed != 0) text += (text.empty() ? "" : "; ") + std::string("NOT THEIR NAME ") + std::to_string(misnamed);
  if (text.empty()) text = "ok";
  return text + " (manifest #" + std::to_string(r.seq) + ", " + format_utc_date_time(unix_seconds) + ")";
}

CheckRecord read_check_record(const std::string& manifest_dir) {
  CheckRecord record;
  auto text = fs::read_file(fs::join_path(manifest_dir, std::string(kCheckRecordName)), fs::Links::Refuse);
  if (!text || !is_valid_utf8(*text)) return record;
  ConfigMap map = parse_config_text(*text);
  std::uint64_t seq = 0;
  // Without a readable seq, the other keys are ignored and the record reads as empty.
  if (!parse_u64(config_get_or(map, "seq", ""), seq)) return record;
  record.seq = seq;
  record.last_check = config_get_or(map, "last_check", record.last_check);
  record.last_alert = config_get_or(map, "last_alert", record.last_alert);
  return record;
}

void record_check_outcome(const Config& config, const ManifestReport& r, bool alert, Console& console,
                          std::uint64_t misnamed) {
  const std::string path = fs::join_path(config.manifest_dir, std::string(kCheckRecordName));
  auto warn = [&](const Error& e) {
    console.err(event_line("warning: cannot record the check's outcome in " + path + ": " + e.text));
  };
  // The manifest pass's lock: two checks that end together keep both findings.
  auto lock = os::lock_file_exclusive(fs::join_path(config.manifest_dir, std::string(kManifestLockName)));
  if (!lock) return warn(lock.error());
  CheckRecord record = read_check_record(config.manifest_dir);
  // Only a later manifest is skipped; an equal seq is rewritten, so rechecking the same manifest
  // replaces its line.
  if (record.seq > r.seq) return;
  record.seq = r.seq;
  record.last_check = check_outcome_text(r, alert, get_unix_seconds(), misnamed);
  // An ok outcome leaves last_alert as it was read, so an earlier finding stays visible.
  if (alert || misnamed != 0) record.last_alert = record.last_check;
  const std::string text = "seq = " + std::to_string(record.seq) + "\nlast_check = " + record.last_check +
                           "\nlast_alert = " + record.last_alert + "\n";
  fs::WriteOptions options;
  options.mode = 0600;
  if (auto s = fs::write_file(path, text, options); !s) warn(s.error());
}

}  // namespace pellor::keepd
