#include "purge.h"

#include <algorithm>

#include "cipher.h"
#include "commands.h"
#include "platform/durable_append.h"
#include "platform/fs.h"
#include "search.h"
#include "store.h"

namespace pellor::keepd {
namespace {

std::string pad_left(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}
std::string pad_right(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Audit lines are on disk before the deletion they record, also across a power cut.
Status append_audit_line(const std::string& path, const std::string& text) {
  return fs::append_file_durable(path, text + "\n");
}

}  // namespace

std::uint64_t earliest_deletion_date(std::uint64_t captured, RetentionClass c) {
  std::int64_t year = civil_from_days(static_cast<std::int64_t>(captured / 86400)).year;
  std::int64_t day = days_from_civil(year + static_cast<std::int64_t>(retention_years(c)) + 1, 1, 1);
  if (day < 0 || static_cast<std::uint64_t>(day) > (kNeverExpires - 1) / 86400) return kNeverExpires;
  return static_cast<std::uint64_t>(day) * 86400;
}

bool is_expired(std::uint64_t earliest_deletion, std::uint64_t t) {
  return earliest_deletion != kNeverExpires && t >= earliest_deletion;
}

std::vector<PurgeCandidate> list_purge_candidates(const RetentionSidecar& sidecar,
                                                  const std::vector<RetentionRecord>& records, std::uint64_t t) {
  auto overrides = load_class_overrides(sidecar.class_path);
  auto held = load_active_hold_digests(sidecar.holds_path);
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
                                                        std::uint64_t as_of) {
  auto overrides = load_class_overrides(sidecar.class_path);
  auto held = load_active_hold_digests(sidecar.holds_path);
  std::array<ClassSummary, 3> rows;
  for (size_t i = 0; i < rows.size(); ++i) rows[i].retention_class = kAllRetentionClasses[i];
  for (const auto& r : records) {
    RetentionClass c = resolve_record_class(r, overrides);
    ClassSummary& row = rows[static_cast<size_t>(c)];
    ++row.archived;
    if (!held.contains(r.digest) && is_expired(earliest_deletion_date(r.captured, c), as_of)) ++row.eligible;
  }
  return rows;
}

Result<std::vector<std::string>> purge_expired_records(const RetentionSidecar& sidecar,
                                                       const std::string& archive_root,
                                                       const std::vector<RetentionRecord>& records,
                                                       std::uint64_t t) {
  std::vector<PurgeCandidate> purgeable;
  for (auto& c : list_purge_candidates(sidecar, records, t))
    if (!c.held) purgeable.push_back(std::move(c));

  const std::string stamp = format_utc_date_time(get_unix_seconds());
  if (auto s = append_audit_line(sidecar.audit_path,
                                 stamp + " PURGE-RUN confirmed records_eligible=" + std::to_string(purgeable.size()));
      !s)
    return fail(s.error());

  std::vector<std::string> purged;
  for (const auto& c : purgeable) {
    PELLOR_TRY(path, object_path(archive_root, c.digest));
    // The audit line goes first: a deletion must never be missing from the
    // log. Should the deletion then fail, the line stays and the next run
    // audits the record again.
    if (auto s = append_audit_line(sidecar.audit_path, stamp + " PURGE digest=" + c.digest + " class=" +
                                                           std::string(retention_class_name(c.retention_class)) +
                                                           " captured=" + format_utc_date(c.captured) +
                                                           " earliest_deletion=" + format_utc_date(c.earliest_deletion));
        !s)
      return fail(s.error());
    if (auto s = fs::remove_file(path); !s && !s.error().is_not_found()) return fail(s.error());
    purged.push_back(c.digest);
  }
  return purged;
}

std::string format_retention_report(const RetentionSidecar& sidecar, const std::vector<RetentionRecord>& records,
                                    std::uint64_t as_of) {
  std::string out = "retention report (as of " + format_utc_date(as_of) + ")\n";
  out += "  class   period   archived   purge-eligible\n";
  std::uint64_t archived = 0, eligible = 0;
  for (const auto& row : summarize_retention_classes(sidecar, records, as_of)) {
    out += "  " + pad_right(std::string(retention_class_name(row.retention_class)), 6) + "  " +
           pad_left(std::to_string(retention_years(row.retention_class)), 2) + "y      " +
           pad_left(std::to_string(row.archived), 8) + "   " + pad_left(std::to_string(row.eligible), 14) + "\n";
    archived += row.archived;
    eligible += row.eligible;
  }
  out += "  total            " + pad_left(std::to_string(archived), 8) + "   " +
         pad_left(std::to_string(eligible), 14) + "\n";
  std::uint64_t active = 0;
  for (const auto& h : list_holds(sidecar.holds_path))
    if (!h.released) ++active;
  out += "legal holds: " + std::to_string(active) + " active\n";
  return out;
}

int print_retention_report(const std::string& index_dir, Console& console) {
  IndexFiles index = open_index(index_dir, console);
  auto sidecar = open_retention_sidecar(index_dir);
  if (!sidecar) {
    console.err("open retention sidecar: " + sidecar.error().text + "\n");
    return 1;
  }
  // An unreadable catalog reports as an empty archive.
  auto records = load_retention_records(index.catalog).value_or(std::vector<RetentionRecord>{});
  console.out(format_retention_report(*sidecar, records, get_unix_seconds()));
  return 0;
}

int handle_retention_command(const Config& config, const Words&, Console& console) {
  return print_retention_report(config.index_dir, console);
}

int handle_purge_command(const Config& config, const Words& words, Console& console) {
  bool confirmed = has_flag(words, "--confirm");
  IndexFiles index = open_index(config.index_dir, console);
  auto sidecar = open_retention_sidecar(config.index_dir);
  if (!sidecar) {
    console.err("open retention sidecar: " + sidecar.error().text + "\n");
    return 1;
  }
  // Opened for a dry run too, so a missing archive key shows before anything else.
  auto store = open_store(config);
  if (!store) {
    console.err(store_fatal_line(config, store.error()));
    return 1;
  }
  auto records = load_retention_records(index.catalog).value_or(std::vector<RetentionRecord>{});
  std::uint64_t t = get_unix_seconds();

  if (!confirmed) {
    std::vector<PurgeCandidate> purgeable;
    std::uint64_t held = 0;
    for (auto& c : list_purge_candidates(*sidecar, records, t)) {
      if (c.held)
        ++held;
      else
        purgeable.push_back(std::move(c));
    }
    std::string out = "DRY RUN \u2014 nothing deleted. Re-run with --confirm to purge.\n";
    out += std::to_string(purgeable.size()) + " record(s) past their retention period and purgeable:\n";
    for (const auto& c : purgeable)
      out += "  " + first_characters(c.digest, 12) + "  class=" + std::string(retention_class_name(c.retention_class)) +
             " captured=" + format_utc_date(c.captured) + " deletable-since=" + format_utc_date(c.earliest_deletion) +
             "\n";
    if (held > 0) out += std::to_string(held) + " expired record(s) retained due to legal hold (not purgeable).\n";
    console.out(out);
    return 0;
  }

  auto purged = purge_expired_records(*sidecar, store->root, records, t);
  if (!purged) {
    console.err("purge failed: " + purged.error().text + "\n");
    return 0;
  }
  console.out("purged " + std::to_string(purged->size()) + " record(s); rebuilding index\u2026\n");
  auto rebuilt = rebuild_index(index, *store);
  if (!rebuilt) {
    console.err("WARNING: purge done but reindex failed: " + rebuilt.error().text + "\n");
    return 0;
  }
  console.out("index rebuilt: " + std::to_string(*rebuilt) + " record(s). Audit: " + sidecar->audit_path + "\n");
  return 0;
}

}  // namespace pellor::keepd
