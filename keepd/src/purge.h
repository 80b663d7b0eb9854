// When records may be deleted, the retention report and the audited purge.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "dates.h"
#include "error.h"
#include "index.h"
#include "retention.h"

namespace pellor::keepd {

// Marks a record that never expires: its deletion date does not fit in 64 bits.
inline constexpr std::uint64_t kNeverExpires = UINT64_MAX;

struct PurgeCandidate {
  std::string digest;
  std::uint64_t captured = 0;
  std::uint64_t earliest_deletion = 0;
  bool held = false;
  RetentionClass retention_class = RetentionClass::Brief;
};

struct ClassSummary {
  RetentionClass retention_class = RetentionClass::Brief;
  std::uint64_t archived = 0;
  std::uint64_t eligible = 0;  // expired at the as-of time and not held
};

// 00:00 UTC on 1 January of (capture year + retention years + 1).
std::uint64_t earliest_deletion_date(std::uint64_t captured, RetentionClass c);
bool is_expired(std::uint64_t earliest_deletion, std::uint64_t t);

// The records expired at t, held ones included, sorted by earliest deletion
// date (stable: catalog order within one date).
std::vector<PurgeCandidate> list_purge_candidates(const RetentionSidecar& sidecar,
                                                  const std::vector<RetentionRecord>& records, std::uint64_t t);

// Rows for brief, beleg and buch, in that order.
std::array<ClassSummary, 3> summarize_retention_classes(const RetentionSidecar& sidecar,
                                                        const std::vector<RetentionRecord>& records,
                                                        std::uint64_t as_of);

// Deletes the objects of the unheld candidates at t below archive_root, each
// audited in purge-audit.log after its deletion, the run's line first. An
// object already gone counts as deleted. Returns the digests purged, in
// order; on failure what was deleted and audited before it stays. The index
// is not touched: the caller rebuilds it.
[[nodiscard]] Result<std::vector<std::string>> purge_expired_records(const RetentionSidecar& sidecar,
                                                                     const std::string& archive_root,
                                                                     const std::vector<RetentionRecord>& records,
                                                                     std::uint64_t t);

// The report for the given side files and records at as_of.
std::string format_retention_report(const RetentionSidecar& sidecar, const std::vector<RetentionRecord>& records,
                                    std::uint64_t as_of);
// Returns the exit status: 1 when the side files cannot be opened.
int print_retention_report(const std::string& index_dir, Console& console);

}  // namespace pellor::keepd
