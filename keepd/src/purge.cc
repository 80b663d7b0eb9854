#include "purge.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "cipher.h"
#include "meta.h"
#include "platform/file_reader.h"
#include "platform/fs.h"
#include "platform/target.h"
#include "search.h"
#include "store.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kRefusedDamaged = "nothing deleted, a side file is damaged: ";
constexpr std::string_view kRefusedUnreadable = "nothing deleted: ";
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

std::string join_damage(const SideFileDamage& damage) {
  std::string out;
  for (const auto& d : damage) out += (out.empty() ? "" : "; ") + d.text;
  return out;
}

// The side files with what could not be read of them. Each damaged line is scoped
// to the records it may name by asking a DamageScope about every record, by digest.
struct ScopedSideFiles {
  std::unordered_map<std::string, RetentionClass> overrides;
  std::unordered_set<std::string> held;
  SideFileDamage damage;
};

ScopedSideFiles read_scoped_side_files(const RetentionSidecar& sidecar) {
  ScopedSideFiles s;
  s.overrides = load_class_overrides(sidecar.class_path, &s.damage);
  s.held = load_active_hold_digests(sidecar.holds_path, &s.damage);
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

// The distinct digests a purge is to delete, each taken once: a record digest as its
// 32 bytes in one sorted array, any other text whole (the run fails on it anyway).
class DigestSet {
 public:
  void reserve(size_t n) { packed_.reserve(n); }
  void add(std::string_view digest) {
    if (auto b = pack(digest))
      packed_.push_back(*b);
    else
      other_.emplace(digest);
  }
  // Once, after the last add.
  void seal() {
    std::sort(packed_.begin(), packed_.end());
    packed_.erase(std::unique(packed_.begin(), packed_.end()), packed_.end());
    packed_.shrink_to_fit();
    taken_.assign(packed_.size(), false);
  }
  size_t size() const { return packed_.size() + other_.size(); }
  // True the first time a digest of the set is asked for.
  bool take(std::string_view digest) {
    if (auto b = pack(digest)) {
      auto it = std::lower_bound(packed_.begin(), packed_.end(), *b);
      if (it == packed_.end() || *it != *b) return false;
      auto i = static_cast<size_t>(it - packed_.begin());
      if (taken_[i]) return false;
      taken_[i] = true;
      return true;
    }
    return other_.contains(std::string(digest)) && other_taken_.emplace(digest).second;
  }

 private:
  using Packed = std::array<unsigned char, 32>;
  static std::optional<Packed> pack(std::string_view digest) {
    if (!is_record_digest(digest)) return std::nullopt;
    auto nibble = [](char c) { return static_cast<unsigned char>(c <= '9' ? c - '0' : c - 'a' + 10); };
    Packed out;
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<unsigned char>(nibble(digest[2 * i]) << 4 | nibble(digest[2 * i + 1]));
    return out;
  }
  std::vector<Packed> packed_;
  std::vector<bool> taken_;
  std::unordered_set<std::string> other_, other_taken_;
};

bool holds_digest(const std::unordered_set<std::string>& set, std::string_view digest) {
  return !set.empty() && set.contains(std::string(digest));
}

Error deletion_error(const std::string& path, Error e) {
  bool append_only = fs::is_not_permitted(e);
  e = with_context(std::move(e), "delete " + path + ": ");
  if (append_only) e.text += kAppendOnlyHint;
  return e;
}

}  // namespace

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

Result<PurgeCandidates> PurgeCandidates::find(const RetentionSidecar& sidecar, RetentionRecords records,
                                              std::uint64_t t, SideFileDamage* damage, bool records_must_load) {
  PurgeCandidates out;
  out.t_ = t;
  auto side = read_scoped_side_files(sidecar);
  out.overrides_ = std::move(side.overrides);
  out.held_digests_ = std::move(side.held);
  std::optional<DamageScope> scope;
  if (!side.damage.empty()) scope.emplace(side.damage);
  std::set<std::uint64_t> dates;
  std::unordered_set<std::string> held_seen;
  bool any_record = false;
  auto read = records.for_each([&](const RetentionLine& r) {
    any_record = true;
    // Every record counts for the lines that may name it, expired or not.
    const DamagedLine* named = scope ? scope->find(r.digest) : nullptr;
    if (holds_digest(out.held_digests_, r.digest)) held_seen.emplace(r.digest);
    std::uint64_t ed = earliest_deletion_date(r.captured, resolve_record_class(r, out.overrides_));
    if (!is_expired(ed, t)) return;
    ++out.expired_;
    if (holds_digest(out.held_digests_, r.digest))
      ++out.held_;
    else if (named)
      ++out.damaged_;
    dates.insert(ed);
  });
  if (!read) {
    if (records_must_load) {
      hand_on_damage(side.damage, damage);
      return fail(read.error());
    }
    records = RetentionRecords();
    dates.clear();
    out.expired_ = out.held_ = out.damaged_ = 0;
    // No record read, so none is known to be the one a damaged line meant.
    for (auto& d : side.damage) d.records_named = 0;
  }
  if (read && any_record) {
    // A held digest that no record bears is a changed ADD line: the record it
    // meant is unknown, so no record may be purged on its strength (with no
    // record at all, none is purged anyway).
    std::vector<std::string> strays;
    for (const auto& d : out.held_digests_)
      if (!held_seen.contains(d)) strays.push_back(d);
    std::sort(strays.begin(), strays.end());
    for (const auto& d : strays)
      side.damage.push_back(DamagedLine{sidecar.holds_path + ": a held digest that no catalog record bears: " + d, {}, 0});
  }
  out.records_ = std::move(records);
  out.dates_.assign(dates.begin(), dates.end());
  out.damage_ = side.damage;
  hand_on_damage(side.damage, damage);
  return out;
}

Status PurgeCandidates::for_each(const std::function<bool(const PurgeCandidate&)>& visit) const {
  // The counts are find's: this pass counts into a copy, for the texts alone.
  SideFileDamage scratch = damage_;
  std::optional<DamageScope> scope;
  if (!scratch.empty()) scope.emplace(scratch);
  // One pass per date gives the order of a stable sort by date without holding what is sorted.
  for (std::uint64_t date : dates_) {
    bool go_on = true;
    auto read = records_.for_each([&](const RetentionLine& r) {
      if (!go_on) return;
      RetentionClass c = resolve_record_class(r, overrides_);
      std::uint64_t ed = earliest_deletion_date(r.captured, c);
      if (ed != date) return;
      const DamagedLine* named = scope ? scope->find(r.digest) : nullptr;
      go_on = visit(PurgeCandidate{std::string(r.digest), r.captured, ed, holds_digest(held_digests_, r.digest), c,
                                   named ? named->text : std::string()});
    });
    if (!read) return read;
    if (!go_on) break;
  }
  return {};
}

std::vector<PurgeCandidate> list_purge_candidates(const RetentionSidecar& sidecar,
                                                  const std::vector<RetentionRecord>& records, std::uint64_t t,
                                                  SideFileDamage* damage) {
  std::vector<PurgeCandidate> out;
  // A list in memory always reads.
  auto found = PurgeCandidates::find(sidecar, records, t, damage);
  if (found)
    (void)found->for_each([&](const PurgeCandidate& c) {
      out.push_back(c);
      return true;
    });
  return out;
}

Result<std::array<ClassSummary, 3>> summarize_retention_classes(const RetentionSidecar& sidecar,
                                                                const RetentionRecords& records, std::uint64_t as_of,
                                                                SideFileDamage* damage) {
  auto side = read_scoped_side_files(sidecar);
  std::optional<DamageScope> scope;
  if (!side.damage.empty()) scope.emplace(side.damage);
  std::array<ClassSummary, 3> rows;
  for (size_t i = 0; i < rows.size(); ++i) rows[i].retention_class = kAllRetentionClasses[i];
  auto read = records.for_each([&](const RetentionLine& r) {
    RetentionClass c = resolve_record_class(r, side.overrides);
    ClassSummary& row = rows[static_cast<size_t>(c)];
    ++row.archived;
    if (!is_capture_time_known(r.captured)) ++row.unknown_capture;
    const bool named = scope && scope->find(r.digest);
    if (!named && is_expired(earliest_deletion_date(r.captured, c), as_of) && !holds_digest(side.held, r.digest))
      ++row.eligible;
  });
  hand_on_damage(side.damage, damage);
  if (!read) return fail(read.error());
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
                                           const RetentionRecords& records, std::uint64_t t,
                                           const PurgeStop& stop) {
  SideFileDamage damage;
  PELLOR_TRY(candidates, PurgeCandidates::find(sidecar, records, t, &damage));
  // A hold or class that cannot be read might be the one that protects a record;
  // a line that names some records only can protect no other.
  if (blocks_every_purge(damage))
    return fail(ErrorKind::InvalidData,
                std::string(has_unreadable_side_file(damage) ? kRefusedUnreadable : kRefusedDamaged) +
                    join_damage(damage) + std::string(kHowToRepair));
  DigestSet purgeable, damaged;
  purgeable.reserve(static_cast<size_t>(candidates.expired() - candidates.held() - candidates.damaged()));
  damaged.reserve(static_cast<size_t>(candidates.damaged()));
  std::unordered_set<std::string> absent_at_start;
  auto listed = candidates.for_each([&](const PurgeCandidate& c) {
    if (c.held) return true;
    if (!c.damaged_line.empty()) {
      damaged.add(c.digest);
      return true;
    }
    purgeable.add(c.digest);
    // Only a name that is certainly not there is absent; any other doubt goes the usual way.
    auto path = object_path(store.root, c.digest);
    if (!path) return true;
    if (auto info = fs::stat_path(*path); !info && info.error().is_not_found() && !fs::name_exists(*path))
      absent_at_start.insert(c.digest);
    return true;
  });
  if (!listed) return fail(listed.error());
  purgeable.seal();
  damaged.seal();
  // What is gone already was audited by the run that deleted it (or is audited
  // once now as absent), never as a second deletion.
  // So is every PURGE line whose object is still present: its run was killed
  // before the deletion, and the line is taken back below.
  auto present = [&](std::string_view digest) {
    auto path = object_path(store.root, digest);
    return path && fs::name_exists(*path);
  };
  PELLOR_TRY(trail, read_audit_trail(sidecar.audit_path, [&](std::string_view d) {
               return absent_at_start.contains(std::string(d)) || present(d);
             }));
  std::vector<std::string> standing;
  for (const auto& [digest, r] : trail.records)
    if (r.verdict == AuditVerdict::Purged && !absent_at_start.contains(digest) && present(digest))
      standing.push_back(digest);
  std::sort(standing.begin(), standing.end());

  const AuditLines lines{format_utc_date_time(get_unix_seconds())};
  if (auto s = append_audit_line(sidecar.audit_path, lines.run(purgeable.size())); !s) return fail(s.error());

  // After a PURGE line, a failure must not leave the line standing alone; when it
  // does, the error says so.
  auto fail_after_line = [&](const PurgeCandidate& c, Error e) {
    if (auto s = append_audit_line(sidecar.audit_path, lines.failed(c.digest, e.text)); !s)
      e.text += "; no PURGE-FAILED line takes back the PURGE line of " + c.digest + ": append " +
                sidecar.audit_path + ": " + s.error().text;
    return fail(std::move(e));
  };

  PurgeOutcome outcome;
  // Before anything is deleted, no PURGE line may stand for a record still present.
  for (const std::string& digest : standing) {
    if (auto s = append_audit_line(sidecar.audit_path, lines.take_back(digest)); !s)
      return fail(with_context(s.error(), "the PURGE line of " + digest + " (a record still present) could not be "
                                          "taken back: append " + sidecar.audit_path + ": "));
    outcome.taken_back.push_back(digest);
  }
  std::optional<Error> failed;
  // What a damaged line may name stays, each digest with one line naming the line.
  if (damaged.size() > 0) {
    auto kept = candidates.for_each([&](const PurgeCandidate& c) {
      if (c.held || c.damaged_line.empty() || !damaged.take(c.digest)) return true;
      std::string reason = std::string(kKeptForDamage) + c.damaged_line + std::string(kHowToRepairLine);
      if (auto s = append_audit_line(sidecar.audit_path, lines.kept(c.digest, reason)); !s) {
        failed = s.error();
        return false;
      }
      outcome.kept.push_back(KeptRecord{c.digest, std::move(reason)});
      return true;
    });
    if (failed) return fail(std::move(*failed));
    if (!kept) return fail(kept.error());
  }
  // One candidate: false ends the run there.
  auto step = [&](const PurgeCandidate& c) -> Result<bool> {
    if (stop && stop()) {
      outcome.interrupted = true;
      if (auto s = append_audit_line(sidecar.audit_path,
                                     lines.interrupted(outcome.purged.size(), outcome.kept.size()));
          !s)
        return fail(s.error());
      return false;
    }
    PELLOR_TRY(path, object_path(store.root, c.digest));
    if (absent_at_start.contains(c.digest)) {
      if (auto line = absent_record_line(trail, lines.stamp, c.digest)) {
        if (auto s = append_audit_line(sidecar.audit_path, *line); !s) return fail(s.error());
      }
      outcome.absent.push_back(c.digest);
      return true;
    }
    if (auto reason = reason_to_keep(store, c)) {
      if (auto s = append_audit_line(sidecar.audit_path, lines.kept(c.digest, *reason)); !s)
        return fail(s.error());
      outcome.kept.push_back(KeptRecord{c.digest, std::move(*reason)});
      return true;
    }
    // The line goes first, so no deletion is ever missing from the log; a
    // deletion that then fails is taken back by its PURGE-FAILED line.
    if (auto s = append_audit_line(sidecar.audit_path,
                                   lines.purge(c.digest, retention_class_name(c.retention_class), c.captured,
                                               c.earliest_deletion));
        !s)
      return fail_after_line(c, with_context(s.error(), "append " + sidecar.audit_path + ": "));
    if (auto s = fs::remove_file(path); !s && !s.error().is_not_found())
      return fail_after_line(c, deletion_error(path, s.error()));
    outcome.purged.push_back(c.digest);
    return true;
  };
  auto ran = candidates.for_each([&](const PurgeCandidate& c) {
    // Held, kept for damage, or listed before: a digest is deleted once.
    if (c.held || !purgeable.take(c.digest)) return true;
    auto more = step(c);
    if (!more) failed = std::move(more.error());
    return more && *more;
  });
  if (failed) return fail(std::move(*failed));
  if (!ran) return fail(ran.error());
  return outcome;
}

Result<ConfirmedPurge> run_confirmed_purge(const RetentionSidecar& sidecar, const IndexFiles& index,
                                           const ObjectStore& store, std::uint64_t t, bool catalog_must_load,
                                           const PurgeStop& stop) {
  // Held through the rebuild, so a hold added next searches an index without the purged records.
  PELLOR_TRY(lock, lock_retention(sidecar));
  RetentionRecords records = RetentionRecords::catalog(index.catalog);
  // A catalog that must load fails the purge's first pass, before anything is written.
  if (!catalog_must_load && !records.for_each([](const RetentionLine&) {})) records = RetentionRecords();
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
  PurgePreview preview;
  PELLOR_TRY(found, PurgeCandidates::find(sidecar, RetentionRecords::catalog(index.catalog), t, &preview.damage,
                                          catalog_must_load));
  preview.held = found.held();
  preview.kept_for_damage = found.damaged();
  // Counted as the confirmed run counts them: each digest once.
  DigestSet purgeable;
  auto listed = found.for_each([&](const PurgeCandidate& c) {
    if (!c.held && c.damaged_line.empty()) purgeable.add(c.digest);
    return true;
  });
  if (!listed) return fail(listed.error());
  purgeable.seal();
  preview.purgeable = purgeable.size();
  preview.candidates = std::move(found);
  return preview;
}

Status for_each_purgeable(const PurgePreview& preview, const std::function<bool(const PurgeCandidate&)>& visit) {
  DigestSet purgeable;
  purgeable.reserve(static_cast<size_t>(preview.purgeable));
  auto listed = preview.candidates.for_each([&](const PurgeCandidate& c) {
    if (!c.held && c.damaged_line.empty()) purgeable.add(c.digest);
    return true;
  });
  if (!listed) return listed;
  purgeable.seal();
  return preview.candidates.for_each([&](const PurgeCandidate& c) {
    if (c.held || !c.damaged_line.empty() || !purgeable.take(c.digest)) return true;
    return visit(c);
  });
}

}  // namespace pellor::keepd
