/*
 * Writes the purge audit log's lines and reads them back as one verdict per digest. AuditLines
 * builds each kind of line from the run's stamp, and append_audit_line puts it durably on disk.
 * read_audit_trail replays the log front to back: a PURGE line makes a digest Purged, a later
 * PURGE-FAILED takes that back, and a PURGE-ABSENT only counts where no PURGE stands.
 * purged_removals takes the digests still Purged and checks them against the manifests. For each
 * run stamp it reads the first dated manifest at least a minute later, plus every undated one, and
 * drops any digest such a manifest still lists.
 */
#include "purge_audit.h"

#include <map>
#include <vector>

#include "dates.h"
#include "index.h"
#include "manifest_folder.h"
#include "manifest_line.h"
#include "platform/fs.h"
#include "store.h"
#include "text.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kDigestField = " digest=";
constexpr std::string_view kErrorField = " error=";
// A stamp names its minute only: a manifest must be written at least this much
// later than a run's stamp to be certainly written after any line of the run.
constexpr std::uint64_t kStampSpan = 60;

// One parsed line. Its views point into the caller's text and are valid only while that text is.
struct AuditLine {
  std::string_view kind;
  std::string_view digest;
  std::string_view rest;  // after the digest
  std::uint64_t stamp = 0;
};

// "YYYY-MM-DD HH:MM UTC" -> Unix seconds; 0 when it reads otherwise.
std::uint64_t parse_stamp(std::string_view line) {
  auto words = split_white_space(line);
  // Only the words before the kind are passed in, so this checks the stamp's shape: a date, then
  // HH:MM, then UTC.
  if (words.size() < 3 || words[2] != "UTC" || words[1].size() != 5 || words[1][2] != ':') return 0;
  auto day = parse_calendar_date(words[0]);
  std::uint64_t h = 0, m = 0;
  if (!day || !parse_u64(words[1].substr(0, 2), h) || !parse_u64(words[1].substr(3, 2), m) || h > 23 || m > 59)
    return 0;
  // For example, 14:05 adds 14*3600 + 5*60 = 50700 seconds to what parse_calendar_date gives for
  // the day.
  return *day + h * 3600 + m * 60;
}

// "<stamp> PURGE digest=<d> …" → its kind, digest and stamp.
std::optional<AuditLine> parse_audit_line(std::string_view line) {
  // The first " digest=" decides the split, so text after it cannot move the kind or the digest.
  size_t at = line.find(kDigestField);
  if (at == std::string_view::npos) return std::nullopt;
  AuditLine out;
  // The kind is the word just before " digest=". When no blank precedes it, the kind starts at
  // offset 0 and the stamp is empty, so it reads as 0.
  size_t kind_start = line.rfind(' ', at == 0 ? 0 : at - 1);
  kind_start = kind_start == std::string_view::npos ? 0 : kind_start + 1;
  out.kind = line.substr(kind_start, at - kind_start);
  std::string_view digest = line.substr(at + kDigestField.size());
  // A trailing CR from a CRLF line ends the digest like a blank does.
  size_t end = digest.find_first_of(" \r");
  // rest keeps its leading blank, so " error=" can be found even when it directly follows the
  // digest.
  out.rest = end == std::string_view::npos ? std::string_view{} : digest.substr(end);
  out.digest = digest.substr(0, end);
  out.stamp = parse_stamp(line.substr(0, kind_start));
  return out;
}

// True only when the error value, up to a blank or CR, is exactly kInterruptedError. Any other
// error means a deletion that was tried and failed.
bool takes_back_as_interrupted(std::string_view rest) {
  size_t at = rest.find(kErrorField);
  if (at == std::string_view::npos) return false;
  std::string_view error = rest.substr(at + kErrorField.size());
  return error.substr(0, error.find_first_of(" \r")) == kInterruptedError;
}

// The Unix seconds of a manifest's "ts" line; none when it has none.
Result<std::optional<std::uint64_t>> manifest_time(const std::string& path) {
  std::optional<std::uint64_t> ts;
  std::uint64_t lines = 0;
  // Only the first three lines are looked at. A "ts " line ends the search even when its value
  // does not parse, and then the result is no time.
  auto read = for_each_byte_line(path, [&](std::string_view line) {
    if (line.starts_with("ts ")) {
      std::uint64_t v = 0;
      if (parse_u64(trim_white_space(line.substr(3)), v)) ts = v;
      return false;
    }
    // The header comes first; entries never start with "ts ".
    return ++lines < 3;
  });
  // Unlike the audit log, a missing manifest is an error here.
  if (!read) return fail(read.error());
  return ts;
}

}  // namespace

Status append_audit_line(const std::string& audit_path, const std::string& line) {
  return fs::append_file(audit_path, line + "\n", {.durable = true});
}

namespace {

// Turning line breaks into blanks keeps a reason or error text from starting a line that
// read_audit_trail would take as its own PURGE line.
std::string audit_value(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

std::string AuditLines::run(std::uint64_t records_eligible) const {
  return stamp + " PURGE-RUN confirmed records_eligible=" + std::to_string(records_eligible);
}

std::string AuditLines::purge(std::string_view digest, std::string_view class_name, std::uint64_t captured,
                              std::uint64_t earliest_deletion) const {
  return stamp + " PURGE digest=" + std::string(digest) + " class=" + std::string(class_name) +
         " captured=" + format_utc_date(captured) + " earliest_deletion=" + format_utc_date(earliest_deletion);
}

std::string AuditLines::failed(std::string_view digest, std::string_view error) const {
  return stamp + " PURGE-FAILED digest=" + std::string(digest) + " error=" + audit_value(error);
}

std::string AuditLines::absent(std::string_view digest) const {
  return stamp + " PURGE-ABSENT digest=" + std::string(digest);
}

std::string AuditLines::kept(std::string_view digest, std::string_view reason) const {
  return stamp + " PURGE-KEPT digest=" + std::string(digest) + " reason=" + audit_value(reason);
}

std::string AuditLines::interrupted(std::uint64_t purged, std::uint64_t kept) const {
  return stamp + " PURGE-INTERRUPTED purged=" + std::to_string(purged) + " kept=" + std::to_string(kept);
}

const AuditRecord* AuditTrail::find(std::string_view digest) const {
  auto it = records.find(std::string(digest));
  return it == records.end() ? nullptr : &it->second;
}

bool AuditTrail::purged(std::string_view digest) const {
  const AuditRecord* r = find(digest);
  return r && r->verdict == AuditVerdict::Purged;
}

Result<AuditTrail> read_audit_trail(const std::string& audit_path, const std::function<bool(std::string_view)>& wanted) {
  AuditTrail trail;
  auto take = [&](std::string_view text) {
    auto line = parse_audit_line(text);
    // Lines with no digest, such as PURGE-RUN and PURGE-INTERRUPTED, say nothing about a record.
    if (!line) return true;
    auto it = trail.records.find(std::string(line->digest));
    // A digest is only asked about until it is kept. It is kept on its first PURGE or PURGE-ABSENT
    // line, so earlier FAILED or KEPT lines about it are ignored.
    if (it == trail.records.end()) {
      if (wanted && !wanted(line->digest)) return true;
      if (line->kind != "PURGE" && line->kind != "PURGE-ABSENT") return true;
      it = trail.records.emplace(std::string(line->digest), AuditRecord{}).first;
    }
    AuditRecord& r = it->second;
    if (line->kind == "PURGE") {
      // A new PURGE replaces any earlier verdict, Absent or taken back alike, along with its
      // stamp.
      r = AuditRecord{AuditVerdict::Purged, line->stamp};
    } else if (line->kind == "PURGE-FAILED") {
      // Only a standing PURGE can be taken back. The stamp stays that of the PURGE line.
      if (r.verdict == AuditVerdict::Purged)
        r.verdict = takes_back_as_interrupted(line->rest) ? AuditVerdict::Interrupted : AuditVerdict::TakenBack;
    } else if (line->kind == "PURGE-ABSENT") {
      // An ABSENT line never hides a standing PURGE.
      if (r.verdict != AuditVerdict::Purged) r = AuditRecord{AuditVerdict::Absent, line->stamp};
    }
    return true;
  };
  // Lines are taken as bytes, whatever their encoding.
  auto read = for_each_byte_line(audit_path, take);
  // A missing log gives an empty trail rather than an error.
  if (!read && !read.error().is_not_found()) return fail(read.error());
  return trail;
}

Result<AuditTrail> read_audit_trail(const std::string& audit_path, const std::unordered_set<std::string>& only) {
  // An empty set returns at once without opening the log; in the function form, by contrast, no
  // function means every digest.
  if (only.empty()) return AuditTrail{};
  return read_audit_trail(audit_path, [&](std::string_view d) { return only.contains(std::string(d)); });
}

std::optional<std::string> absent_record_line(const AuditTrail& trail, std::string_view stamp,
                                              std::string_view digest) {
  const AuditRecord* r = trail.find(digest);
  // Taken-back or unseen digests still need a line; Purged and Absent ones are already accounted
  // for.
  if (r && (r->verdict == AuditVerdict::Purged || r->verdict == AuditVerdict::Absent)) return std::nullopt;
  return AuditLines{std::string(stamp)}.absent(digest);
}

std::string digest_of_object_path(std::string_view rel) {
  std::string_view stem = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  if (!stem.ends_with(".m")) return {};
  stem.remove_suffix(2);
  // The stem must rebuild to exactly this path, so a copy of an object file stored elsewhere
  // yields an empty digest.
  auto want = object_rel_path(stem);
  return want && *want == rel ? std::string(stem) : std::string();
}

Result<std::unordered_set<std::string>> purged_removals(const std::string& audit_path,
                                                        const std::string& manifest_dir,
                                                        const std::unordered_set<std::string>& gone,
                                                        std::uint64_t below_seq) {
  PELLOR_TRY(trail, read_audit_trail(audit_path, gone));
  // The digests a PURGE line stands for, by the first manifest time certainly after their run began.
  std::map<std::uint64_t, std::vector<std::string>> by_time;
  std::unordered_set<std::string> out;
  for (const auto& [digest, r] : trail.records) {
    if (r.verdict != AuditVerdict::Purged) continue;
    // An unreadable stamp is 0, so its key is 60, and the earliest dated manifest is the one read
    // for it.
    by_time[r.stamp + kStampSpan].push_back(digest);
    out.insert(digest);
  }
  // Returning here skips listing and opening any manifest when no removal is claimed by a PURGE.
  if (out.empty()) return out;
  // Whether an object outlived its PURGE line is what the first check after the
  // line saw: one manifest is read per run, never every later one. A manifest
  // without a time could be of any time and is read too.
  std::vector<std::pair<std::optional<std::uint64_t>, std::string>> dated;
  for (const auto& [seq, path] : list_manifests(manifest_dir)) {
    if (seq >= below_seq) continue;
    // One manifest whose time cannot be read fails the whole call.
    PELLOR_TRY(ts, manifest_time(path));
    dated.emplace_back(ts, path);
  }
  std::map<std::string, std::unordered_set<std::string>> to_read;
  // Each key picks the dated manifest with the smallest time at or after it. For a stamp of 50700
  // the key is 50760; with manifests at 50730, 50800 and 51000, the one at 50800 is read. A key
  // with no such manifest leaves its digests counted as purged.
  for (const auto& [t, digests] : by_time) {
    const std::pair<std::optional<std::uint64_t>, std::string>* first = nullptr;
    for (const auto& m : dated)
      if (m.first && *m.first >= t && (!first || *m.first < *first->first)) first = &m;
    if (first) to_read[first->second].insert(digests.begin(), digests.end());
  }
  for (const auto& [ts, path] : dated)
    if (!ts) to_read[path].insert(out.begin(), out.end());
  for (auto& [path, wanted] : to_read) {
    auto read = for_each_byte_line(path, [&](std::string_view text) {
      ManifestLine line = parse_manifest_line(text, true);
      if (line.kind != ManifestLine::Kind::Entry) return true;
      // Still there after its PURGE line: whatever removed it later was no purge.
      if (auto it = wanted.find(digest_of_object_path(line.value)); it != wanted.end()) {
        out.erase(*it);
        wanted.erase(it);
      }
      // Reading a manifest stops once every digest it was to check has been found.
      return !wanted.empty();
    });
    if (!read) return fail(read.error());
  }
  return out;
}

}  // namespace pellor::keepd
