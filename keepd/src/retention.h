// Retention classes per record and legal holds: the append-only side files
// class.tsv and holds.tsv beside the index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dates.h"
#include "error.h"
#include "index.h"
#include "platform/lock.h"

namespace pellor::keepd {

// The three side files of one retention folder (index_dir). Opening creates
// the folder only; the files appear with their first line.
struct RetentionSidecar {
  std::string class_path;  // class.tsv: "<digest>\t<class>"
  std::string holds_path;  // holds.tsv: "ADD\t<id>\t<digest>\t<time>\t<note>" or "REL\t<id>\t<time>"
  std::string audit_path;  // purge-audit.log
  std::string lock_path;   // retention.lock: one purge, hold or classify at a time
};

// What a reader could not use, one per problem in file order. Any of it means a
// hold or class may be missing, so purge keeps what the line may concern.
struct DamagedLine {
  std::string text;  // "<path> line <n>: <what>" or, when unreadable, "cannot read <path>: <error>"
  // The hexadecimal text of the line's digest field (the first of a class line, the
  // third of a hold line), in lower case; empty when there is none. Only records whose
  // digest starts with it can be the ones the line meant.
  std::string digest_prefix;
  // Records that start with digest_prefix, counted by whoever looked at the records.
  // A line that names none (or no record at all) may concern any record.
  std::uint64_t records_named = 0;
  // The whole file could not be read: nothing in it is known, so it is no
  // damaged line and no listing made without it is shown.
  bool unreadable = false;
};
using SideFileDamage = std::vector<DamagedLine>;

// The texts alone, in order.
std::vector<std::string> damage_texts(const SideFileDamage& damage);
// Some line names no record among those counted, so no record is safe to purge.
bool blocks_every_purge(const SideFileDamage& damage);
// Whether a side file could not be read at all.
bool has_unreadable_side_file(const SideFileDamage& damage);

// Finds the damaged lines that may concern a digest, counting each line's records.
class DamageScope {
 public:
  explicit DamageScope(SideFileDamage& damage);
  // The first damaged line whose prefix the digest starts with, or null. Call once per record.
  const DamagedLine* find(std::string_view digest);

 private:
  SideFileDamage& damage_;
  std::unordered_map<std::string, std::vector<size_t>> by_prefix_;
  std::vector<size_t> lengths_;  // the distinct prefix lengths, ascending
};

inline constexpr std::string_view kDamagedSideFile = "damaged side file: ";
inline constexpr std::string_view kNotARecordDigest = "not a record digest (64 lowercase hexadecimal characters)";
inline constexpr std::string_view kNoArchivedRecord = "no archived record";
inline constexpr std::string_view kCatalogDigestBad = "the catalog lists a damaged digest (run reindex)";

struct HoldSummary {
  std::string id;
  std::uint64_t records = 0;  // distinct digests added under the id
  bool released = false;
};

[[nodiscard]] Result<RetentionSidecar> open_retention_sidecar(const std::string& folder);

// Appends text and LF with one write in append mode, so lines of concurrent
// writers never mix.
[[nodiscard]] Status append_line(const std::string& path, std::string_view text);

// Purge, hold add, hold release and classify hold this lock for their whole
// run, so a hold or class placed during a purge is seen by it or waits for it.
[[nodiscard]] Result<os::FileLock> lock_retention(const RetentionSidecar& sidecar);

// A record digest as the store names it: 64 lowercase hexadecimal characters.
bool is_record_digest(std::string_view digest);
// InvalidInput for a digest that is_record_digest refuses, NotFound when no
// object of that digest is below archive_root.
[[nodiscard]] Status check_archived_record(const std::string& archive_root, std::string_view digest);

// InvalidInput for a digest that is not a record digest; nothing is written then.
[[nodiscard]] Status classify_record(const std::string& class_path, std::string_view digest, RetentionClass c);
// The classify of the command and the control verb: under the retention lock,
// check_archived_record, then classify_record. The first failure is the error.
[[nodiscard]] Status classify_archived_record(const RetentionSidecar& sidecar, const std::string& archive_root,
                                              std::string_view digest, RetentionClass c);

// Readers: a missing file reads as empty and blank lines are passed over. A file
// that cannot be read, a line that is not UTF-8 and a line that is not well formed (no class, a
// digest that is not a record digest, an unknown kind) are left out and
// reported in `damage`; the lines around them still count. Nothing is cached.
std::unordered_map<std::string, RetentionClass> load_class_overrides(const std::string& class_path,
                                                                     SideFileDamage* damage = nullptr);

// Override by exact digest, else the record's hint, else brief.
RetentionClass resolve_record_class(const RetentionRecord& record,
                                    const std::unordered_map<std::string, RetentionClass>& overrides);
RetentionClass resolve_record_class(const RetentionLine& record,
                                    const std::unordered_map<std::string, RetentionClass>& overrides);

// One ADD line per digest, all with the same time; returns the number of
// digests. Refuses (InvalidInput, nothing written) an id with TAB, LF or CR,
// and an id that was released already: adding under it would protect nothing.
// A failing append ends the call; lines written before it stay.
[[nodiscard]] Result<std::uint64_t> add_hold(const std::string& holds_path, std::string_view id,
                                             const std::vector<std::string>& digests, std::string_view note);
// The hold add of the command and the control verb: under the retention lock,
// the records of the query are placed under hold id. A search that fails, or
// a hit whose digest is not a record digest, is the error; nothing is written then.
[[nodiscard]] Result<std::uint64_t> place_hold(const RetentionSidecar& sidecar, const IndexFiles& index,
                                               std::string_view id, std::string_view query);
// Always writes a REL line, whether or not the hold exists.
[[nodiscard]] Status release_hold(const std::string& holds_path, std::string_view id);
// The hold release of the command and the control verb: release_hold under the retention lock.
[[nodiscard]] Status lift_hold(const RetentionSidecar& sidecar, std::string_view id);

std::unordered_set<std::string> load_active_hold_digests(const std::string& holds_path,
                                                         SideFileDamage* damage = nullptr);
// One summary per id with ADD lines, sorted by id byte by byte.
std::vector<HoldSummary> list_holds(const std::string& holds_path, SideFileDamage* damage = nullptr);

// Whether a hold was ever added under `id` (released or not).
bool hold_was_added(const std::string& holds_path, std::string_view id);
// "no legal hold <id>; a release line was recorded": a release of an id never added.
std::string unknown_hold_released_text(std::string_view id);

}  // namespace pellor::keepd
