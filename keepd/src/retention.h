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

namespace pellor::keepd {

// The three side files of one retention folder (index_dir). Opening creates
// the folder only; the files appear with their first line.
struct RetentionSidecar {
  std::string class_path;  // class.tsv: "<digest>\t<class>"
  std::string holds_path;  // holds.tsv: "ADD\t<id>\t<digest>\t<time>\t<note>" or "REL\t<id>\t<time>"
  std::string audit_path;  // purge-audit.log
};

struct HoldSummary {
  std::string id;
  std::uint64_t records = 0;  // distinct digests added under the id
  bool released = false;
};

[[nodiscard]] Result<RetentionSidecar> open_retention_sidecar(const std::string& folder);

// Appends text and LF with one write in append mode, so lines of concurrent
// writers never mix.
[[nodiscard]] Status append_line(const std::string& path, std::string_view text);

// InvalidInput for a digest with TAB, LF or CR; nothing is written then.
[[nodiscard]] Status classify_record(const std::string& class_path, std::string_view digest, RetentionClass c);

// Readers: a missing, unreadable or non-UTF-8 file reads as empty; malformed
// lines are skipped. Nothing is cached.
std::unordered_map<std::string, RetentionClass> load_class_overrides(const std::string& class_path);

// Override by exact digest, else the record's hint, else brief.
RetentionClass resolve_record_class(const RetentionRecord& record,
                                    const std::unordered_map<std::string, RetentionClass>& overrides);

// One ADD line per digest, all with the same time; returns the number of
// digests. Refuses (InvalidInput, nothing written) an id with TAB, LF or CR,
// and an id that was released already: adding under it would protect nothing.
// A failing append ends the call; lines written before it stay.
[[nodiscard]] Result<std::uint64_t> add_hold(const std::string& holds_path, std::string_view id,
                                             const std::vector<std::string>& digests, std::string_view note);
// Always writes a REL line, whether or not the hold exists.
[[nodiscard]] Status release_hold(const std::string& holds_path, std::string_view id);

std::unordered_set<std::string> load_active_hold_digests(const std::string& holds_path);
// One summary per id with ADD lines, sorted by id byte by byte.
std::vector<HoldSummary> list_holds(const std::string& holds_path);

}  // namespace pellor::keepd
