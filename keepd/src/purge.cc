#include "purge.h"

#include <algorithm>

#include "cipher.h"
#include "meta.h"
#include "platform/fs.h"
#include "platform/target.h"
#include "search.h"
#include "store.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kRefusedDamaged = "nothing deleted, a side file is damaged: ";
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
  for (const auto& d : damage) out += (out.empty() ? "" : "; ") + d;
  return out;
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

std::vector<PurgeCandidate> list_purge_candidates(const RetentionSidecar& sidecar,
                                                  const std::vector<RetentionRecord>& records, std::uint64_t t,
                                                  SideFileDamage* damage) {
  auto overrides = load_class_overrides(sidecar.class_path, damage);
  auto held = load_active_hold_digests(sidecar.holds_path, damage);
  std::vector<PurgeCandidate> out;
  for (const auto& r : records) {
    RetentionClass c = resolve_record_class(r, overrides);
    std::uint64_t ed = earliest_deletion_date(r.captured, c);
    if (!is_expired(ed, t)) continue;
    out.push_back(PurgeCandidate{r.digest, r.captured, ed, held.contains(r.digest), c});
  }
  std::stable_sort(out.begin(), out.end(), [](const PurgeCandidate& a, const PurgeCandidate& b) {
    return a.earliest_deletion < b.earliest_deletion;
  });
  return out;
}

std::array<ClassSummary, 3> summarize_retention_classes(const RetentionSidecar& sidecar,
                                                        const std::vector<RetentionRecord>& records,
                                                        std::uint64_t as_of, SideFileDamage* damage) {
  auto overrides = load_class_overrides(sidecar.class_path, damage);
  auto held = load_active_hold_digests(sidecar.holds_path, damage);
  std::array<ClassSummary, 3> rows;
  for (size_t i = 0; i < rows.size(); ++i) rows[i].retention_class = kAllRetentionClasses[i];
  for (const auto& r : records) {
    RetentionClass c = resolve_record_class(r, overrides);
    ClassSummary& row = rows[static_cast<size_t>(c)];
    ++row.archived;
    if (!is_capture_time_known(r.captured)) ++row.unknown_capture;
    if (!held.contains(r.digest) && is_expired(earliest_deletion_date(r.captured, c), as_of)) ++row.eligible;
  }
  return rows;
}

Result<PurgeOutcome> purge_expired_records(const RetentionSidecar& sidecar, const ObjectStore& store,
                                           const std::vector<RetentionRecord>& records, std::uint64_t t,
                                           const PurgeStop& stop) {
  SideFileDamage damage;
  std::vector<PurgeCandidate> purgeable;
  for (auto& c : list_purge_candidates(sidecar, records, t, &damage))
    if (!c.held) purgeable.push_back(std::move(c));
  // A hold or class that cannot be read might be the one that protects a record.
  if (!damage.empty()) return fail(ErrorKind::InvalidData, std::string(kRefusedDamaged) + join_damage(damage));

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
  ConfirmedPurge run{std::move(outcome), 0, std::nullopt, {}};
  // The rebuild holds the index lock, so lines the spool pass appends meanwhile are kept.
  if (auto rebuilt = rebuild_index(index, store, &run.mismatched))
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
    else
      preview.purgeable.push_back(std::move(c));
  }
  return preview;
}

}  // namespace pellor::keepd
