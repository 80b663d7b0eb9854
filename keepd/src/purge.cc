#include "purge.h"

#include <algorithm>
#include <unordered_set>

#include "cipher.h"
#include "meta.h"
#include "platform/fs.h"
#include "platform/target.h"
#include "search.h"
#include "store.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kRefusedDamaged = "nothing deleted, a side file is damaged: ";
constexpr std::string_view kHowToRepair =
    "; to repair, make each named file readable and correct or blank each named line in it by hand "
    "(a later valid line does not cancel a damaged one)";
constexpr std::string_view kKeptForDamage = "a damaged side-file line may name it: ";
constexpr std::string_view kHowToRepairLine =
    "; to purge it, correct or blank that line by hand (a later valid line does not cancel a damaged one)";
constexpr std::string_view kKeptUnreadable = "the archived record cannot be read: ";
constexpr std::string_view kKeptCaptureDiffers = "the capture time in the archived record differs from the catalog";
constexpr std::string_view kAppendOnlyHint =
    os::kWindows ? "; a Deny-Delete access rule on the archive folders (harden-worm.ps1) forbids any deletion"
                 : "; the archive folders carry the append-only attribute (chattr +a), which forbids any deletion";

// Audit lines are on disk before the deletion they record, also across a power cut.
Status append_audit_line(const std::string& path, const std::string& text) {
  return fs::append_file(path, text + "\n", {.durable = true});
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string join_damage(const SideFileDamage& damage) {
  std::string out;
  for (const auto& d : damage) out += (out.empty() ? "" : "; ") + d.text;
  return out;
}

// The side files' damage, each line scoped to the records it may name.
struct ScopedSideFiles {
  std::unordered_map<std::string, RetentionClass> overrides;
  std::unordered_set<std::string> held;
  SideFileDamage damage;
  std::vector<const DamagedLine*> record_damage;  // per record, in order; null when none
};

ScopedSideFiles read_scoped_side_files(const RetentionSidecar& sidecar, const std::vector<RetentionRecord>& records) {
  ScopedSideFiles s;
  s.overrides = load_class_overrides(sidecar.class_path, &s.damage);
  s.held = load_active_hold_digests(sidecar.holds_path, &s.damage);
  if (s.damage.empty()) return s;
  DamageScope scope(s.damage);
  s.record_damage.reserve(records.size());
  for (const auto& r : records) s.record_damage.push_back(scope.find(r.digest));
  return s;
}

void hand_on_damage(SideFileDamage& from, SideFileDamage* to) {
  if (to) to->insert(to->end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Why the record must stay, or nothing when the archived record agrees with
// the catalog (or is gone already, which counts as deleted).
std::optional<std::string> reason_to_keep(const ObjectStore& store, const PurgeCandidate& c) {
  auto bytes = read_object(store, c.digest);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::nullopt;
    return std::string(kKeptUnreadable) + bytes.error().text;
  }
  std::uint64_t in_record = parse_message_meta(*bytes).captured;
  if (in_record == c.captured) return std::nullopt;
  return std::string(kKeptCaptureDiffers) + " (record " +
         (is_capture_time_known(in_record) ? std::to_string(in_record) : std::string("unknown")) + ", catalog " +
         std::to_string(c.captured) + ")";
}

// "PURGE digest=<d> …" → {"PURGE", "<d>"}: the kind and digest of an audit line after its stamp.
std::optional<std::pair<std::string_view, std::string_view>> audit_kind_and_digest(std::string_view line) {
  constexpr std::string_view kDigest = " digest=";
  size_t at = line.find(kDigest);
  if (at == std::string_view::npos) return std::nullopt;
  size_t kind_start = line.rfind(' ', at == 0 ? 0 : at - 1);
  kind_start = kind_start == std::string_view::npos ? 0 : kind_start + 1;
  std::string_view kind = line.substr(kind_start, at - kind_start);
  std::string_view digest = line.substr(at + kDigest.size());
  digest = digest.substr(0, digest.find(' '));
  return std::pair{kind, digest};
}

Error deletion_error(const std::string& path, Error e) {
  bool append_only = fs::is_not_permitted(e);
  e = with_context(std::move(e), "delete " + path + ": ");
  if (append_only) e.text += kAppendOnlyHint;
  return e;
}

}  // namespace

Result<AuditTrail> read_audit_trail(const std::string& audit_path) {
  AuditTrail trail;
  auto text = fs::read_file(audit_path);
  if (!text) {
    if (text.error().is_not_found()) return trail;
    return fail(with_context(text.error(), audit_path + ": "));
  }
  std::string_view t = *text;
  for (size_t pos = 0; pos < t.size();) {
    size_t lf = t.find('\n', pos);
    std::string_view line = t.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? t.size() : lf + 1;
    auto parsed = audit_kind_and_digest(line);
    if (!parsed) continue;
    auto [kind, digest] = *parsed;
    if (kind == "PURGE")
      trail.deleted.emplace(digest);
    else if (kind == "PURGE-FAILED")
      trail.deleted.erase(std::string(digest));
    else if (kind == "PURGE-ABSENT")
      trail.absent.emplace(digest);
  }
  return trail;
}

std::optional<std::string> absent_record_line(const AuditTrail& trail, std::string_view stamp,
                                              std::string_view digest) {
  const std::string d(digest);
  if (trail.deleted.contains(d) || trail.absent.contains(d)) return std::nullopt;
  return std::string(stamp) + " PURGE-ABSENT digest=" + d;
}

std::uint64_t earliest_deletion_date(std::uint64_t captured, RetentionClass c) {
  if (!is_capture_time_known(captured)) return kNeverExpires;
  std::int64_t year = german_civil_year(captured);
  std::int64_t day = days_from_civil(year + static_cast<std::int64_t>(retention_years(c)) + 1, 1, 1);
  if (day < 0 || static_cast<std::uint64_t>(day) > (kNeverExpires - 1) / 86400) return kNeverExpires;
  return static_cast<std::uint64_t>(day) * 86400;
}

bool is_expired(std::uint64_t earliest_deletion, std::uint64_t t) {
  return earliest_deletion != kNeverExpires && t >= earliest_deletion;
}

std::vector<PurgeCandidate> list_purge_candidates(const RetentionSidecar& sidecar,
                                                  const std::vector<RetentionRecord>& records, std::uint64_t t,
                                                  SideFileDamage* damage) {
  auto side = read_scoped_side_files(sidecar, records);
  std::vector<PurgeCandidate> out;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    RetentionClass c = resolve_record_class(r, side.overrides);
    std::uint64_t ed = earliest_deletion_date(r.captured, c);
    if (!is_expired(ed, t)) continue;
    const DamagedLine* d = side.record_damage.empty() ? nullptr : side.record_damage[i];
    out.push_back(PurgeCandidate{r.digest, r.captured, ed, side.held.contains(r.digest), c, d ? d->text : ""});
  }
  hand_on_damage(side.damage, damage);
  std::stable_sort(out.begin(), out.end(), [](const PurgeCandidate& a, const PurgeCandidate& b) {
    return a.earliest_deletion < b.earliest_deletion;
  });
  return out;
}

std::array<ClassSummary, 3> summarize_retention_classes(const RetentionSidecar& sidecar,
                                                        const std::vector<RetentionRecord>& records,
                                                        std::uint64_t as_of, SideFileDamage* damage) {
  auto side = read_scoped_side_files(sidecar, records);
  std::array<ClassSummary, 3> rows;
  for (size_t i = 0; i < rows.size(); ++i) rows[i].retention_class = kAllRetentionClasses[i];
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    RetentionClass c = resolve_record_class(r, side.overrides);
    ClassSummary& row = rows[static_cast<size_t>(c)];
    ++row.archived;
    if (!is_capture_time_known(r.captured)) ++row.unknown_capture;
    bool damaged = !side.record_damage.empty() && side.record_damage[i];
    if (!damaged && !side.held.contains(r.digest) && is_expired(earliest_deletion_date(r.captured, c), as_of))
      ++row.eligible;
  }
  hand_on_damage(side.damage, damage);
  return rows;
}

Status scope_damage_to_catalog(SideFileDamage& damage, const std::string& catalog_path) {
  SideFileDamage counted = damage;
  DamageScope scope(counted);
  if (auto s = for_each_catalog_record(catalog_path, [&](const CatalogLine& r) { (void)scope.find(r.digest); }); !s)
    return s;
  damage = std::move(counted);
  return {};
}

Result<PurgeOutcome> purge_expired_records(const RetentionSidecar& sidecar, const ObjectStore& store,
                                           const std::vector<RetentionRecord>& records, std::uint64_t t,
                                           const PurgeStop& stop) {
  SideFileDamage damage;
  std::vector<PurgeCandidate> purgeable, damaged;
  std::unordered_set<std::string> listed;
  for (auto& c : list_purge_candidates(sidecar, records, t, &damage))
    if (!c.held && listed.insert(c.digest).second) (c.damaged_line.empty() ? purgeable : damaged).push_back(std::move(c));
  // A hold or class that cannot be read might be the one that protects a record;
  // a line that names some records only can protect no other.
  if (blocks_every_purge(damage))
    return fail(ErrorKind::InvalidData, std::string(kRefusedDamaged) + join_damage(damage) + std::string(kHowToRepair));
  // What is gone already was audited by the run that deleted it (or is audited
  // once now as absent), never as a second deletion.
  PELLOR_TRY(trail, read_audit_trail(sidecar.audit_path));
  std::unordered_set<std::string> absent_at_start;
  for (const auto& c : purgeable) {
    // Only a name that is certainly not there is absent; any other doubt goes the usual way.
    auto path = object_path(store.root, c.digest);
    if (!path) continue;
    if (auto info = fs::stat_path(*path); !info && info.error().is_not_found() && !fs::name_exists(*path))
      absent_at_start.insert(c.digest);
  }

  const std::string stamp = format_utc_date_time(get_unix_seconds());
  if (auto s = append_audit_line(sidecar.audit_path,
                                 stamp + " PURGE-RUN confirmed records_eligible=" + std::to_string(purgeable.size()));
      !s)
    return fail(s.error());

  // After a PURGE line, a failure must not leave the line standing alone.
  auto fail_after_line = [&](const PurgeCandidate& c, Error e) {
    (void)append_audit_line(sidecar.audit_path,
                            stamp + " PURGE-FAILED digest=" + c.digest + " error=" + one_line(e.text));
    return fail(std::move(e));
  };

  PurgeOutcome outcome;
  for (const auto& c : damaged) {
    std::string reason = std::string(kKeptForDamage) + c.damaged_line + std::string(kHowToRepairLine);
    if (auto s = append_audit_line(sidecar.audit_path,
                                   stamp + " PURGE-KEPT digest=" + c.digest + " reason=" + one_line(reason));
        !s)
      return fail(s.error());
    outcome.kept.push_back(KeptRecord{c.digest, std::move(reason)});
  }
  for (const auto& c : purgeable) {
    if (stop && stop()) {
      outcome.interrupted = true;
      if (auto s = append_audit_line(sidecar.audit_path, stamp + " PURGE-INTERRUPTED purged=" +
                                                             std::to_string(outcome.purged.size()) +
                                                             " kept=" + std::to_string(outcome.kept.size()));
          !s)
        return fail(s.error());
      break;
    }
    PELLOR_TRY(path, object_path(store.root, c.digest));
    if (absent_at_start.contains(c.digest)) {
      if (auto line = absent_record_line(trail, stamp, c.digest)) {
        if (auto s = append_audit_line(sidecar.audit_path, *line); !s) return fail(s.error());
      }
      outcome.absent.push_back(c.digest);
      continue;
    }
    if (auto reason = reason_to_keep(store, c)) {
      if (auto s = append_audit_line(sidecar.audit_path, stamp + " PURGE-KEPT digest=" + c.digest + " reason=" +
                                                             one_line(*reason));
          !s)
        return fail(s.error());
      outcome.kept.push_back(KeptRecord{c.digest, std::move(*reason)});
      continue;
    }
    // The line goes first, so no deletion is ever missing from the log; a
    // deletion that then fails is taken back by its PURGE-FAILED line.
    if (auto s = append_audit_line(sidecar.audit_path, stamp + " PURGE digest=" + c.digest + " class=" +
                                                           std::string(retention_class_name(c.retention_class)) +
                                                           " captured=" + format_utc_date(c.captured) +
                                                           " earliest_deletion=" + format_utc_date(c.earliest_deletion));
        !s)
      return fail_after_line(c, with_context(s.error(), "append " + sidecar.audit_path + ": "));
    if (auto s = fs::remove_file(path); !s && !s.error().is_not_found())
      return fail_after_line(c, deletion_error(path, s.error()));
    outcome.purged.push_back(c.digest);
  }
  return outcome;
}

Result<ConfirmedPurge> run_confirmed_purge(const RetentionSidecar& sidecar, const IndexFiles& index,
                                           const ObjectStore& store, std::uint64_t t, bool catalog_must_load,
                                           const PurgeStop& stop) {
  // Held through the rebuild, so a hold added next searches an index without the purged records.
  PELLOR_TRY(lock, lock_retention(sidecar));
  auto loaded = load_retention_records(index.catalog);
  if (!loaded && catalog_must_load) return fail(loaded.error());
  auto records = std::move(loaded).value_or(std::vector<RetentionRecord>{});
  PELLOR_TRY(outcome, purge_expired_records(sidecar, store, records, t, stop));
  ConfirmedPurge run{std::move(outcome), 0, std::nullopt, {}, {}};
  // The rebuild holds the index lock, so lines the spool pass appends meanwhile are kept.
  if (auto rebuilt = rebuild_index(index, store, &run.mismatched, &run.strays))
    run.indexed = *rebuilt;
  else
    run.reindex_error = rebuilt.error();
  return run;
}

Result<PurgePreview> preview_purge(const RetentionSidecar& sidecar, const IndexFiles& index, std::uint64_t t,
                                   bool catalog_must_load) {
  auto loaded = load_retention_records(index.catalog);
  if (!loaded && catalog_must_load) return fail(loaded.error());
  auto records = std::move(loaded).value_or(std::vector<RetentionRecord>{});
  PurgePreview preview;
  for (auto& c : list_purge_candidates(sidecar, records, t, &preview.damage)) {
    if (c.held)
      ++preview.held;
    else if (!c.damaged_line.empty())
      ++preview.kept_for_damage;
    else
      preview.purgeable.push_back(std::move(c));
  }
  return preview;
}

Result<std::unordered_set<std::string>> load_purged_digests(const std::string& audit_path) {
  std::unordered_set<std::string> out;
  constexpr std::string_view kMark = " PURGE digest=";
  auto read = for_each_line_block(audit_path, [&](std::string_view block) {
    while (!block.empty()) {
      size_t lf = block.find('\n');
      std::string_view line = block.substr(0, lf);
      block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
      size_t at = line.find(kMark);
      if (at == std::string_view::npos) continue;
      std::string_view digest = line.substr(at + kMark.size());
      digest = digest.substr(0, digest.find_first_of(" \r"));
      out.emplace(digest);
    }
  });
  if (!read && !read.error().is_not_found()) return fail(read.error());
  return out;
}

}  // namespace pellor::keepd
