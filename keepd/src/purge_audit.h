// purge-audit.log: the lines a purge writes and what they say of each record.
//
// Every line is "<stamp> <KIND> …", the stamp being the run's start as
// "YYYY-MM-DD HH:MM UTC"; a line about one record carries "digest=<digest>":
//   PURGE-RUN confirmed records_eligible=<n>
//   PURGE digest=<d> class=<c> captured=<date> earliest_deletion=<date>
//   PURGE-FAILED digest=<d> error=<text>     takes the PURGE line of <d> back
//   PURGE-ABSENT digest=<d>                   gone when the run began, not deleted
//   PURGE-KEPT digest=<d> reason=<text>
//   PURGE-INTERRUPTED purged=<n> kept=<n>
// A PURGE line whose deletion never happened (the run was killed in between) is
// taken back by the next run with "PURGE-FAILED digest=<d> error=interrupted".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "error.h"

namespace pellor::keepd {

// The error text of the line that takes back a killed run's PURGE line.
inline constexpr std::string_view kInterruptedError = "interrupted";

// Appends one line, on disk before the call returns (also across a power cut).
[[nodiscard]] Status append_audit_line(const std::string& audit_path, const std::string& line);

// The lines of one run, each with the run's stamp; texts given as values have
// their line breaks turned into blanks.
struct AuditLines {
  std::string stamp;
  std::string run(std::uint64_t records_eligible) const;
  std::string purge(std::string_view digest, std::string_view class_name, std::uint64_t captured,
                    std::uint64_t earliest_deletion) const;
  std::string failed(std::string_view digest, std::string_view error) const;
  // The taking-back of a killed run's PURGE line.
  std::string take_back(std::string_view digest) const { return failed(digest, kInterruptedError); }
  std::string absent(std::string_view digest) const;
  std::string kept(std::string_view digest, std::string_view reason) const;
  std::string interrupted(std::uint64_t purged, std::uint64_t kept) const;
};

// What the trail's last word on a digest is.
enum class AuditVerdict {
  Purged,       // a PURGE line stands
  TakenBack,    // its PURGE line was taken back: the deletion failed
  Interrupted,  // its PURGE line was taken back: the run that wrote it was killed before deleting
  Absent,       // a purge found it gone already and deleted nothing
};

struct AuditRecord {
  AuditVerdict verdict = AuditVerdict::Absent;
  // Start of the run that wrote the last PURGE or PURGE-ABSENT line, Unix seconds
  // of its minute; 0 when the stamp cannot be read.
  std::uint64_t stamp = 0;
};

struct AuditTrail {
  std::unordered_map<std::string, AuditRecord> records;
  const AuditRecord* find(std::string_view digest) const;
  bool purged(std::string_view digest) const;
};

// Reads the trail front to back, a piece at a time, keeping the digests `wanted`
// asks for (asked for each line that names a digest not kept yet; none: all). A
// missing log says nothing; one that cannot be read is the error, naming it.
[[nodiscard]] Result<AuditTrail> read_audit_trail(const std::string& audit_path,
                                                  const std::function<bool(std::string_view)>& wanted = {});
// The same, keeping only `only`'s digests.
[[nodiscard]] Result<AuditTrail> read_audit_trail(const std::string& audit_path,
                                                  const std::unordered_set<std::string>& only);

// For a record whose object was gone when a run began, the one line the log
// still needs, "<stamp> PURGE-ABSENT digest=<digest>", or none when the trail
// already accounts for it: no deletion is ever claimed twice.
std::optional<std::string> absent_record_line(const AuditTrail& trail, std::string_view stamp,
                                              std::string_view digest);

// "ab/cd/<digest>.m" -> "<digest>"; empty for a path that is no object's.
std::string digest_of_object_path(std::string_view rel);

// Which of the digests of removed objects a purge accounts for: a PURGE line
// stands for it and the first manifest of manifest_dir numbered below
// `below_seq` written after that line no longer lists the object (had it
// outlived the line, that check would have seen it). A manifest written in the
// minute its run began counts as written before it (the stamp tells no more).
// A trail or a manifest that cannot be read is the error: it accounts for nothing.
[[nodiscard]] Result<std::unordered_set<std::string>> purged_removals(const std::string& audit_path,
                                                                      const std::string& manifest_dir,
                                                                      const std::unordered_set<std::string>& gone,
                                                                      std::uint64_t below_seq = UINT64_MAX);

}  // namespace pellor::keepd
