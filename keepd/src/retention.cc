/*
 * Keeps the retention side files in one folder. class.tsv maps a record digest to a retention
 * class, and holds.tsv is a log of ADD and REL lines that is replayed into the set of held
 * digests. Both files are only appended to, and each is read back in full on every query. A line
 * that cannot be used is collected as a DamagedLine, carrying the lower-case hex prefix of the
 * digest it seems to name. DamageScope then counts, for each record looked up, the damaged lines
 * that might concern it. Every change made through the sidecar first takes the retention lock.
 */
#include "retention.h"

#include <algorithm>

#include "platform/fs.h"
#include "search.h"
#include "store.h"
#include "text.h"

namespace pellor::keepd {
namespace {

// A tab separates fields and a break ends a line, so an id holding either would corrupt the line
// it is written into.
bool has_tab_or_break(std::string_view s) { return s.find_first_of("\t\n\r") != std::string_view::npos; }

// A line kept for parsing, with any CR before its LF removed; number is its position in the file,
// blank lines included, for reports.
struct SideLine {
  std::string text;
  size_t number = 0;  // 1-based
};

// Declared ahead because hold_digest_field needs it before its definition.
std::vector<std::string_view> split_tabs(std::string_view line);

// Lower-case hexadecimal of a field made of hexadecimal digits only, else empty.
std::string hex_prefix(std::string_view field) {
  // Example: "AB12" becomes "ab12", while "zz" or "" gives empty. An empty prefix means the
  // damaged line names no record, and DamageScope never indexes it.
  if (field.empty() || field.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return {};
  std::string out(field);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Where a line of each side file names its record; the bytes of a line that is
// not UTF-8 are read the same way, since a digest is ASCII.
std::string_view class_digest_field(std::string_view line) { return line.substr(0, line.find('\t')); }
// From "ADD\tid\tdigest\t…" this takes the digest; a line with fewer than three fields yields
// empty, so no prefix.
std::string_view hold_digest_field(std::string_view line) {
  auto f = split_tabs(line);
  return f.size() >= 3 ? f[2] : std::string_view{};
}
using DigestField = std::string_view (*)(std::string_view);

// records_named starts at 0 and is raised only by DamageScope::find. A null damage list drops the
// report.
void report_line(SideFileDamage* damage, const std::string& path, size_t number, std::string_view what,
                 std::string_view line, DigestField field) {
  if (damage)
    damage->push_back(DamagedLine{path + " line " + std::to_string(number) + ": " + std::string(what),
                                  hex_prefix(field(line)), 0});
}

// The side file's lines: LF ends a line, with a CR right before it; a last
// line without LF counts unchanged. A missing file has no lines; an
// unreadable file and lines that are not UTF-8 go to `damage`.
std::vector<SideLine> read_side_file_lines(const std::string& path, SideFileDamage* damage, DigestField field) {
  std::vector<SideLine> lines;
  auto text = fs::read_file(path, fs::Links::Single);
  if (!text) {
    // A missing file counts as empty with no damage. Any other failure is recorded as unreadable
    // with no prefix, so no record can claim it and blocks_every_purge stays true.
    if (!text.error().is_not_found() && damage)
      damage->push_back(DamagedLine{"cannot read " + with_path(text.error(), path).text, {}, 0, true});
    return lines;
  }
  std::string_view t = *text;
  size_t pos = 0;
  for (size_t number = 1; pos < t.size(); ++number) {
    size_t lf = t.find('\n', pos);
    std::string_view line = t.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? t.size() : lf + 1;
    // The CR is removed only when an LF follows it, so a last line without LF keeps a trailing CR.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line says nothing, so it cannot hide a hold or a class.
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    // The prefix is still taken from the raw bytes, so the damage can be tied to a record.
    if (!is_valid_utf8(line)) {
      report_line(damage, path, number, "not valid UTF-8", line, field);
      continue;
    }
    lines.push_back(SideLine{std::string(line), number});
  }
  return lines;
}

// Always yields at least one field: "a\t\tb" gives "a", "", "b", and a trailing tab adds an empty
// last field. This is why replay_holds may read f[0] unchecked.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (true) {
    size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(pos));
      return fields;
    }
    fields.push_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
}

// "REL", the hold id, the Unix seconds: nothing more, nothing empty.
bool is_release_line(const std::vector<std::string_view>& f) {
  // Example: "REL\th1\t42" passes; "REL\th1" and "REL\th1\t4x" do not.
  return f.size() == 3 && !f[1].empty() && !f[2].empty() &&
         f[2].find_first_not_of("0123456789") == std::string_view::npos;
}

// A released id stays released whatever the line order: an ADD for it found after its REL still
// adds no active hold.
struct HoldReplay {
  std::unordered_map<std::string, std::unordered_set<std::string>> added;
  std::unordered_set<std::string> released;
};

HoldReplay replay_holds(const std::string& path, SideFileDamage* damage) {
  HoldReplay r;
  for (const auto& line : read_side_file_lines(path, damage, hold_digest_field)) {
    auto f = split_tabs(line.text);
    // Fields after the digest, such as time and note, are not read here.
    if (f[0] == "ADD" && f.size() >= 3) {
      if (!is_record_digest(f[2]))
        report_line(damage, path, line.number, "not a record digest", line.text, hold_digest_field);
      else
        r.added[std::string(f[1])].emplace(f[2]);
    } else if (f[0] == "REL" && f.size() >= 2) {
      // Only the form release_hold writes releases: anything else may be a
      // forged release, and the hold stays; which records it meant is unknown.
      if (is_release_line(f))
        r.released.emplace(f[1]);
      else if (damage)
        damage->push_back(DamagedLine{path + " line " + std::to_string(line.number) +
                                          ": not a release line as keepd writes it",
                                      {}, 0});
    } else {
      // This also catches an ADD with fewer than three fields or a REL with only one.
      report_line(damage, path, line.number, "not an ADD or REL line", line.text, hold_digest_field);
    }
  }
  return r;
}

}  // namespace

std::vector<std::string> damage_texts(const SideFileDamage& damage) {
  std::vector<std::string> out;
  out.reserve(damage.size());
  for (const auto& d : damage) out.push_back(d.text);
  return out;
}

// A line with no prefix, or whose prefix matched none of the records looked up, can concern any
// record. The counts mean something only after every record has been passed through
// DamageScope::find.
bool blocks_every_purge(const SideFileDamage& damage) {
  return std::any_of(damage.begin(), damage.end(), [](const DamagedLine& d) { return d.records_named == 0; });
}

bool has_unreadable_side_file(const SideFileDamage& damage) {
  return std::any_of(damage.begin(), damage.end(), [](const DamagedLine& d) { return d.unreadable; });
}

// Holds a reference to damage and later raises its counts and takes offsets into it, so damage
// must outlive the scope and must not be resized meanwhile.
DamageScope::DamageScope(SideFileDamage& damage) : damage_(damage) {
  for (size_t i = 0; i < damage.size(); ++i) {
    const std::string& p = damage[i].digest_prefix;
    if (p.empty()) continue;
    by_prefix_[p].push_back(i);
    if (std::find(lengths_.begin(), lengths_.end(), p.size()) == lengths_.end()) lengths_.push_back(p.size());
  }
  std::sort(lengths_.begin(), lengths_.end());
}

// Every matching line is counted, and the returned line is the one earliest in damage. Example:
// prefixes "ab" at index 3 and "abc1" at index 1, digest "abc1…": both counts rise and index 1 is
// returned.
const DamagedLine* DamageScope::find(std::string_view digest) {
  const DamagedLine* first = nullptr;
  // One look-up per distinct prefix length (at most 64), whatever the number of lines.
  for (size_t n : lengths_) {
    if (n > digest.size()) break;
    auto it = by_prefix_.find(std::string(digest.substr(0, n)));
    if (it == by_prefix_.end()) continue;
    for (size_t i : it->second) {
      ++damage_[i].records_named;
      if (!first || i < static_cast<size_t>(first - damage_.data())) first = &damage_[i];
    }
  }
  return first;
}

namespace {

Error invalid_id() { return Error{ErrorKind::InvalidInput, "hold id must not contain tab or line breaks", 0}; }

}  // namespace

// Only the folder is created, with mode 0700; the four files appear when first written.
Result<RetentionSidecar> open_retention_sidecar(const std::string& folder) {
  if (auto s = fs::create_dirs(folder, 0700); !s) return fail(with_context(s.error(), "cannot create " + folder + ": "));
  return RetentionSidecar{fs::join_path(folder, "class.tsv"), fs::join_path(folder, "holds.tsv"),
                          fs::join_path(folder, "purge-audit.log"), fs::join_path(folder, "retention.lock")};
}

// Callers keep the result in a local variable so the lock covers the steps that follow in the same
// scope.
Result<os::FileLock> lock_retention(const RetentionSidecar& sidecar) {
  auto lock = os::lock_file_exclusive(sidecar.lock_path);
  if (!lock) return fail(with_context(lock.error(), "lock " + sidecar.lock_path + ": "));
  return lock;
}

// Upper-case hex is refused, which is why hex_prefix lowers prefixes before they are matched
// against digests.
bool is_record_digest(std::string_view digest) {
  return digest.size() == 64 &&
         digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A stat failure other than not-found is passed on. A missing path or a non-regular file both give
// NotFound.
Status check_archived_record(const std::string& archive_root, std::string_view digest) {
  if (!is_record_digest(digest))
    return fail(ErrorKind::InvalidInput, std::string(kNotARecordDigest) + ": " + std::string(digest));
  PELLOR_TRY(path, object_path(archive_root, digest));
  auto info = fs::stat_path(path);
  if (!info && !info.error().is_not_found()) return fail(info.error());
  if (!info || !info->is_file) return fail(ErrorKind::NotFound, std::string(kNoArchivedRecord) + " " + std::string(digest));
  return {};
}

// Adds the LF itself, so text must not hold a line break.
Status append_line(const std::string& path, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  return fs::append_file(path, line);
}

// Appends without reading, so one digest may have several lines; the last one wins when loading.
Status classify_record(const std::string& class_path, std::string_view digest, RetentionClass c) {
  if (!is_record_digest(digest))
    return fail(ErrorKind::InvalidInput, std::string(kNotARecordDigest) + ": " + std::string(digest));
  return append_line(class_path, std::string(digest) + "\t" + std::string(retention_class_name(c)));
}

// insert_or_assign lets a later line replace an earlier one. The class is checked before the
// digest, so a line wrong in both is reported as an unknown class.
std::unordered_map<std::string, RetentionClass> load_class_overrides(const std::string& class_path,
                                                                     SideFileDamage* damage) {
  std::unordered_map<std::string, RetentionClass> out;
  for (const auto& line : read_side_file_lines(class_path, damage, class_digest_field)) {
    size_t tab = line.text.find('\t');
    if (tab == std::string::npos) {
      report_line(damage, class_path, line.number, "no tab between digest and class", line.text, class_digest_field);
      continue;
    }
    auto c = parse_retention_class(std::string_view(line.text).substr(tab + 1));
    if (!c)
      report_line(damage, class_path, line.number, "unknown class", line.text, class_digest_field);
    else if (!is_record_digest(std::string_view(line.text).substr(0, tab)))
      report_line(damage, class_path, line.number, "not a record digest", line.text, class_digest_field);
    else
      out.insert_or_assign(line.text.substr(0, tab), *c);
  }
  return out;
}

// The record's own retention text is used when no override exists, and Brief when that text does
// not parse.
RetentionClass resolve_record_class(const RetentionLine& record,
                                    const std::unordered_map<std::string, RetentionClass>& overrides) {
  // Most archives have no override: no key to make for each record then.
  if (!overrides.empty())
    if (auto it = overrides.find(std::string(record.digest)); it != overrides.end()) return it->second;
  return parse_retention_class(record.retention).value_or(RetentionClass::Brief);
}

RetentionClass resolve_record_class(const RetentionRecord& record,
                                    const std::unordered_map<std::string, RetentionClass>& overrides) {
  return resolve_record_class(RetentionLine{record.digest, record.retention, record.captured}, overrides);
}

// Every line gets the same time. An empty digests list writes nothing and returns 0, leaving the
// id unrecorded. The digests are not checked here. A failed append stops the loop, and the lines
// already written stay.
Result<std::uint64_t> add_hold(const std::string& holds_path, std::string_view id,
                               const std::vector<std::string>& digests, std::string_view note) {
  if (has_tab_or_break(id)) return fail(invalid_id());
  if (replay_holds(holds_path, nullptr).released.contains(std::string(id)))
    return fail(ErrorKind::InvalidInput, "hold " + std::string(id) + " was released; use a new hold id");
  std::string time = std::to_string(get_unix_seconds());
  std::string clean_note(note);
  for (char& c : clean_note)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  for (const auto& d : digests) {
    if (auto s = append_line(holds_path, "ADD\t" + std::string(id) + "\t" + d + "\t" + time + "\t" + clean_note);
        !s)
      return fail(s.error());
  }
  return static_cast<std::uint64_t>(digests.size());
}

Result<std::uint64_t> place_hold(const RetentionSidecar& sidecar, const IndexFiles& index, std::string_view id,
                                 std::string_view query) {
  // Searched under the lock: a purge running now finishes first, and its
  // rebuilt index no longer lists what it deleted.
  PELLOR_TRY(lock, lock_retention(sidecar));
  // An empty result still succeeds, returning 0 and recording nothing.
  PELLOR_TRY(hits, search_index(index, query, kNoSearchLimit));
  std::vector<std::string> digests;
  digests.reserve(hits.size());
  for (auto& h : hits) {
    // Written, such a digest would make holds.tsv damaged for good.
    if (!is_record_digest(h.digest))
      return fail(ErrorKind::InvalidData, std::string(kCatalogDigestBad) + ": " + h.digest);
    digests.push_back(std::move(h.digest));
  }
  return add_hold(sidecar.holds_path, id, digests, "query: " + std::string(query));
}

// The id need not exist; a release of an unknown id still blocks add_hold from reusing it later.
Status release_hold(const std::string& holds_path, std::string_view id) {
  if (has_tab_or_break(id)) return fail(invalid_id());
  return append_line(holds_path, "REL\t" + std::string(id) + "\t" + std::to_string(get_unix_seconds()));
}

// The union over all unreleased ids, so a digest held by any active hold is held.
std::unordered_set<std::string> load_active_hold_digests(const std::string& holds_path, SideFileDamage* damage) {
  HoldReplay r = replay_holds(holds_path, damage);
  std::unordered_set<std::string> held;
  for (auto& [id, digests] : r.added)
    if (!r.released.contains(id)) held.insert(digests.begin(), digests.end());
  return held;
}

// Sorted by id; a count is of distinct digests, and released holds stay in the list marked as
// released.
std::vector<HoldSummary> list_holds(const std::string& holds_path, SideFileDamage* damage) {
  HoldReplay r = replay_holds(holds_path, damage);
  std::vector<HoldSummary> out;
  for (const auto& [id, digests] : r.added) out.push_back(HoldSummary{id, digests.size(), r.released.contains(id)});
  std::sort(out.begin(), out.end(), [](const HoldSummary& a, const HoldSummary& b) { return a.id < b.id; });
  return out;
}

// The archive is checked under the lock, just before the append.
Status classify_archived_record(const RetentionSidecar& sidecar, const std::string& archive_root,
                                std::string_view digest, RetentionClass c) {
  PELLOR_TRY(lock, lock_retention(sidecar));
  if (auto s = check_archived_record(archive_root, digest); !s) return s;
  return classify_record(sidecar.class_path, digest, c);
}

Status lift_hold(const RetentionSidecar& sidecar, std::string_view id) {
  PELLOR_TRY(lock, lock_retention(sidecar));
  return release_hold(sidecar.holds_path, id);
}

// Also true for a hold that has since been released.
bool hold_was_added(const std::string& holds_path, std::string_view id) {
  for (const auto& h : list_holds(holds_path))
    if (h.id == id) return true;
  return false;
}

std::string unknown_hold_released_text(std::string_view id) {
  return "no legal hold " + std::string(id) + "; a release line was recorded";
}

}  // namespace pellor::keepd
