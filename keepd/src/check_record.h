// The outcome of the latest integrity check and the latest alert, kept in a
// small record in manifest_dir that every check writes, so that status and
// HEALTH show a finding also after a later check found nothing new.
#pragma once

#include <cstdint>
#include <string>

#include "console.h"
#include "manifest.h"
#include "service_config.h"

namespace pellor::keepd {

inline constexpr std::string_view kCheckRecordName = "last-check";

struct CheckRecord {
  std::uint64_t seq = 0;               // the manifest of the check recorded; 0: none
  std::string last_check = "never";    // "ok (manifest #n, <time>)", "TAMPER SUSPECTED changed=… removed=… (…)", …
  std::string last_alert = "none";     // the latest outcome that was not ok
};

// "ok", "TAMPER SUSPECTED changed=<c> removed=<r>", "CHAIN BROKEN",
// "NOT THEIR NAME <n>" (joined by "; " when more than one), then
// " (manifest #<seq>, <time>)". `alert`: the check's findings raised an alert;
// `misnamed`: plain objects whose content is not their name (verify only).
std::string check_outcome_text(const ManifestReport& r, bool alert, std::uint64_t unix_seconds,
                               std::uint64_t misnamed = 0);

// The record; a missing or unreadable one reads as no check recorded.
CheckRecord read_check_record(const std::string& manifest_dir);

// Writes the check's outcome, keeping the last alert when this one is ok; a
// record of a later manifest is left as it is. A failure is a warning line on
// the console's error stream: the check itself stands.
void record_check_outcome(const Config& config, const ManifestReport& r, bool alert, Console& console,
                          std::uint64_t misnamed = 0);

}  // namespace pellor::keepd
