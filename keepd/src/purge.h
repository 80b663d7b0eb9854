// When records may be deleted, the retention report and the audited purge.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

#include "dates.h"
#include "error.h"
#include "index.h"
#include "purge_audit.h"
#include "retention.h"
#include "store.h"

namespace pellor::keepd {

// Marks a record that never expires: its deletion date does not fit in 64 bits.
inline constexpr std::uint64_t kNeverExpires = UINT64_MAX;

struct PurgeCandidate {
  std::string digest;
  std::uint64_t captured = 0;
  std::uint64_t earliest_deletion = 0;
  bool held = false;
  RetentionClass retention_class = RetentionClass::Brief;
  // A damaged side-file line that may name the record (its text); purge keeps it until repaired.
  std::string damaged_line;
};

struct ClassSummary {
  RetentionClass retention_class = RetentionClass::Brief;
  std::uint64_t archived = 0;
  std::uint64_t eligible = 0;          // expired at the as-of time and not held
  std::uint64_t unknown_capture = 0;   // capture time 0: never expires
};

// A capture time of 0 stands for one that is missing, unparseable or read
// from a clock before 1970: such a record never expires.
inline bool is_capture_time_known(std::uint64_t captured) { return captured != 0; }

// 00:00 UTC on 1 January of (capture year + retention years + 1), the capture
// year taken in German civil time (german_civil_year). kNeverExpires for an
// unknown capture time.
std::uint64_t earliest_deletion_date(std::uint64_t captured, RetentionClass c);
bool is_expired(std::uint64_t earliest_deletion, std::uint64_t t);

// The records expired at t, held ones included, in the order a purge takes them: by
// earliest deletion date, catalog order within one date. Finding them is one pass over
// the records; each for_each is one more pass per deletion date among them, so only
// those dates, the class overrides, the held digests and the side files' damage stay in
// memory, never the candidates. What the side files could not tell goes to `damage`,
// each line with the number of records it may name; a candidate one of them may name
// carries its text. When the records cannot be read, find fails if records_must_load,
// else they count as none (and a damaged line then names none).
class PurgeCandidates {
 public:
  PurgeCandidates() = default;  // none
  [[nodiscard]] static Result<PurgeCandidates> find(const RetentionSidecar& sidecar, RetentionRecords records,
                                                    std::uint64_t t, SideFileDamage* damage = nullptr,
                                                    bool records_must_load = true);
  std::uint64_t expired() const { return expired_; }
  std::uint64_t held() const { return held_; }
  // Expired, not held, but a damaged line may name them.
  std::uint64_t damaged() const { return damaged_; }
  // Each candidate in order until `visit` returns false; a pass that cannot read the
  // records is the error.
  [[nodiscard]] Status for_each(const std::function<bool(const PurgeCandidate&)>& visit) const;

 private:
  RetentionRecords records_;
  std::uint64_t t_ = 0;
  std::unordered_map<std::string, RetentionClass> overrides_;
  std::unordered_set<std::string> held_digests_;
  SideFileDamage damage_;             // as counted by find; empty when none
  std::vector<std::uint64_t> dates_;  // the distinct earliest deletion dates, ascending
  std::uint64_t expired_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t damaged_ = 0;
};

// The candidates of a list of records, gathered.
std::vector<PurgeCandidate> list_purge_candidates(const RetentionSidecar& sidecar,
                                                  const std::vector<RetentionRecord>& records, std::uint64_t t,
                                                  SideFileDamage* damage = nullptr);

// Rows for brief, beleg and buch, in that order, in one pass over the records; records
// that cannot be read are the error. A record a damaged line may name is not eligible.
[[nodiscard]] Result<std::array<ClassSummary, 3>> summarize_retention_classes(const RetentionSidecar& sidecar,
                                                                            const RetentionRecords& records,
                                                                            std::uint64_t as_of,
                                                                            SideFileDamage* damage = nullptr);

// Counts the records of the catalog each damaged line may name. A catalog that
// cannot be read is the error; the counts then stay as they were.
[[nodiscard]] Status scope_damage_to_catalog(SideFileDamage& damage, const std::string& catalog_path);

struct KeptRecord {
  std::string digest;
  std::string reason;
};

struct PurgeOutcome {
  std::vector<std::string> purged;  // deleted by this run, in purge order
  std::vector<std::string> absent;  // already gone when the run began: not deleted again
  std::vector<KeptRecord> kept;     // expired and unheld, but the record itself disagreed
  bool interrupted = false;         // a stop request ended the run early (PURGE-INTERRUPTED)
  std::vector<std::string> taken_back;  // PURGE lines of a killed run, object still present
};

// Asked before each record; true ends the run there.
using PurgeStop = std::function<bool()>;

// Deletes the objects of the unheld candidates at t from the store, each digest
// once. Refuses (InvalidData, nothing written) while a side file is damaged in a
// way that may concern any record (blocks_every_purge), and fails before writing
// anything when the audit log or the records cannot be read. Besides the candidates'
// passes it holds the distinct digests it is to delete (32 bytes each), as it must to
// take each once and to count them in its run line. A candidate that a damaged line
// may name is kept, with a PURGE-KEPT line naming that line. A candidate
// whose object is absent when the run begins goes to `absent` with at most one
// PURGE-ABSENT line (absent_record_line). Every other candidate is read back first
// and kept unless the capture time in the record equals the catalog's. Its PURGE
// line is on disk before the deletion; a deletion that then fails gets a
// PURGE-FAILED line and ends the run with its error (which says so when that line
// could not be appended either). What was deleted and audited before a failure
// stays. Before its first deletion the run takes back, with PURGE-FAILED …
// error=interrupted, every standing PURGE line of a killed run whose object is
// still present, so no digest ever has two standing PURGE lines; a taking-back
// line that cannot be appended ends the run there. The index is not touched: the caller rebuilds it, and
// holds the retention lock. When `stop` says so between two records, a
// PURGE-INTERRUPTED line ends the run and the outcome says `interrupted`.
[[nodiscard]] Result<PurgeOutcome> purge_expired_records(const RetentionSidecar& sidecar, const ObjectStore& store,
                                                         const RetentionRecords& records,
                                                         std::uint64_t t, const PurgeStop& stop = {});

// A confirmed purge as the command and the control verb run it: under the
// retention lock, the catalog's records are purged at t and the index is
// rebuilt. A catalog that cannot be loaded is the error when catalog_must_load,
// else it counts as no records. The rebuild's
// failure is `reindex_error`, the purge itself having succeeded.
struct ConfirmedPurge {
  PurgeOutcome outcome;
  std::uint64_t indexed = 0;
  std::optional<Error> reindex_error;
  // Objects the rebuild left out because they do not hold their named record.
  std::vector<std::string> mismatched;
  // Object files outside their object path, not indexed.
  std::vector<std::string> strays;
};
[[nodiscard]] Result<ConfirmedPurge> run_confirmed_purge(const RetentionSidecar& sidecar, const IndexFiles& index,
                                                         const ObjectStore& store, std::uint64_t t,
                                                         bool catalog_must_load, const PurgeStop& stop = {});

// What a confirmed purge at t would delete, as the dry run of the command and
// the control verb shows it. A catalog that cannot be loaded is the error when
// catalog_must_load, else it counts as no records. Reads only: no lock is taken.
struct PurgePreview {
  std::uint64_t purgeable = 0;        // distinct digests expired, unheld and named by no damaged line
  std::uint64_t held = 0;             // expired but under a legal hold
  std::uint64_t kept_for_damage = 0;  // expired and unheld, but a damaged line may name them
  SideFileDamage damage;              // a confirmed purge refuses while blocks_every_purge says so
  // All expired records, held ones included, to list the purgeable ones in order.
  PurgeCandidates candidates;
};
[[nodiscard]] Result<PurgePreview> preview_purge(const RetentionSidecar& sidecar, const IndexFiles& index,
                                                 std::uint64_t t, bool catalog_must_load);
// Each purgeable candidate of a preview once, where the confirmed run takes it (its
// earliest listing), until `visit` returns false; a pass that cannot read the records is the error.
[[nodiscard]] Status for_each_purgeable(const PurgePreview& preview,
                                        const std::function<bool(const PurgeCandidate&)>& visit);

}  // namespace pellor::keepd
