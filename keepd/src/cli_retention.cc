// The retention commands: classify, retention, hold and purge.
#include "cli_output.h"
#include "commands.h"
#include "dates.h"
#include "platform/os.h"
#include "purge.h"
#include "retention.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kConfirmWouldRefuse = "purge --confirm refuses to delete until the side files are repaired\n";

// A side file that could not be read leaves every listing incomplete: only the
// error is shown.
bool stop_at_unreadable_side_file(const SideFileDamage& damage, Console& console) {
  if (!has_unreadable_side_file(damage)) return false;
  for (const auto& d : damage)
    if (d.unreadable) console.err(d.text + "\n");
  return true;
}

int print_purge_preview(const PurgePreview& preview, Console& console) {
  if (stop_at_unreadable_side_file(preview.damage, console)) return 1;
  std::string out = "DRY RUN \u2014 nothing deleted. Re-run with --confirm to purge.\n";
  out += std::to_string(preview.purgeable) + " record(s) past their retention period and purgeable:\n";
  // The list goes out in pieces as it is read: it may be as long as the catalog.
  constexpr size_t kPiece = 1 << 20;
  auto listed = for_each_purgeable(preview, [&](const PurgeCandidate& c) {
    out += "  " + first_characters(c.digest, 12) + "  class=" + std::string(retention_class_name(c.retention_class)) +
           " captured=" + format_utc_date(c.captured) + " deletable-since=" + format_utc_date(c.earliest_deletion) +
           "\n";
    if (out.size() >= kPiece) {
      console.out(out);
      out.clear();
    }
    return true;
  });
  if (!listed) {
    console.out(out);
    console.err("purge failed: " + listed.error().text + "\n");
    return 1;
  }
  if (preview.held > 0)
    out += std::to_string(preview.held) + " expired record(s) retained due to legal hold (not purgeable).\n";
  if (preview.kept_for_damage > 0)
    out += std::to_string(preview.kept_for_damage) +
           " expired record(s) kept while a damaged side-file line may name them (not purgeable).\n";
  console.out(out);
  print_side_file_damage(preview.damage, console);
  if (!blocks_every_purge(preview.damage)) return 0;
  console.err(kConfirmWouldRefuse);
  return 1;
}

}  // namespace

int handle_classify_command(const Config& config, const Words& words, Console& console) {
  if (words.size() < 2) {
    console.err(kUsageClassify);
    return 2;
  }
  auto c = parse_retention_class(words[1]);
  if (!c) {
    console.err("unknown class " + words[1] + "; use one of: brief (6y) | beleg (8y) | buch (10y)\n");
    return 2;
  }
  auto sidecar = open_sidecar_or_report(config.index_dir, console);
  if (!sidecar) return 1;
  if (auto s = classify_archived_record(*sidecar, config.archive_dir, words[0], *c); !s) {
    console.err("classify failed: " + s.error().text + "\n");
    return 1;
  }
  console.out("classified " + first_characters(words[0], 12) + " as " + std::string(retention_class_name(*c)) +
              " (" + std::to_string(retention_years(*c)) + "y)\n");
  return 0;
}

int handle_retention_command(const Config& config, const Words&, Console& console) {
  IndexFiles index = open_index(config.index_dir, console);
  auto sidecar = open_sidecar_or_report(config.index_dir, console);
  if (!sidecar) return 1;
  SideFileDamage damage;
  auto report = format_retention_report(*sidecar, RetentionRecords::catalog(index.catalog), get_unix_seconds(), &damage);
  if (!report) {
    console.err("retention failed: " + report.error().text + "\n");
    return 1;
  }
  if (stop_at_unreadable_side_file(damage, console)) return 1;
  console.out(*report);
  print_side_file_damage(damage, console);
  // A line that names some records costs those only; the figures leave them out.
  return blocks_every_purge(damage) ? 1 : 0;
}

int handle_hold_command(const Config& config, const Words& words, Console& console) {
  // Opened before the arguments are looked at, so even a usage error leaves index_dir behind.
  auto sidecar = open_sidecar_or_report(config.index_dir, console);
  if (!sidecar) return 1;
  std::string_view action = words.empty() ? std::string_view{} : std::string_view(words[0]);
  if (action == "add" && words.size() >= 3) {
    const std::string& id = words[1];
    std::string query = join_words(words, 2);
    auto added = place_hold(*sidecar, open_index(config.index_dir, console), id, query);
    if (!added) {
      console.err("hold add failed: " + added.error().text + "\n");
      return 1;
    }
    console.out("legal hold " + id + ": " + std::to_string(*added) + " record(s) placed on hold\n");
    // A mistyped query would otherwise read as a hold in place.
    if (*added == 0)
      console.err("warning: the query \"" + query + "\" matches no archived record; nothing is on hold under " + id +
                  " (try it with keepd search " + query + ")\n");
    return 0;
  }
  if (action == "list") {
    SideFileDamage damage;
    auto holds = list_holds(sidecar->holds_path, &damage);
    // Only the catalog tells whether a damaged line names archived records.
    if (stop_at_unreadable_side_file(damage, console)) return 1;
    if (!damage.empty()) (void)scope_damage_to_catalog(damage, open_index(config.index_dir, console).catalog);
    std::string out;
    for (const auto& h : holds)
      out += "  " + h.id + "  " + std::to_string(h.records) + " record(s)" + (h.released ? "  [released]" : "") + "\n";
    console.out(holds.empty() ? "no legal holds\n" : out);
    print_side_file_damage(damage, console);
    return blocks_every_purge(damage) ? 1 : 0;
  }
  if (action == "release" && words.size() >= 2) {
    // A mistyped id must not read as released while the intended hold stays.
    const bool known = hold_was_added(sidecar->holds_path, words[1]);
    if (auto s = lift_hold(*sidecar, words[1]); !s) {
      console.err("hold release failed: " + s.error().text + "\n");
      return 1;
    }
    if (!known) {
      console.err(unknown_hold_released_text(words[1]) + "\n");
      return 1;
    }
    console.out("legal hold " + words[1] + " released\n");
    return 0;
  }
  console.err(kUsageHold);
  return 2;
}

int handle_purge_command(const Config& config, const Words& words, Console& console) {
  bool confirmed = has_flag(words, "--confirm");
  IndexFiles index = open_index(config.index_dir, console);
  auto sidecar = open_sidecar_or_report(config.index_dir, console);
  if (!sidecar) return 1;
  // Opened for a dry run too, so a missing archive key shows before anything else.
  auto store = open_store_or_report(config, console);
  if (!store) return 1;
  std::uint64_t t = get_unix_seconds();

  if (!confirmed) {
    auto preview = preview_purge(*sidecar, index, t, true);
    if (!preview) {
      console.err("purge failed: " + preview.error().text + "\n");
      return 1;
    }
    return print_purge_preview(*preview, console);
  }

  // Ctrl-C or a termination request ends the run after the record at hand,
  // with its audit line and the index rebuilt, never between a line and its deletion.
  os::catch_stop_requests();
  auto run = run_confirmed_purge(*sidecar, index, *store, t, true, [] { return os::stop_requested(); });
  os::release_stop_requests();
  if (!run) {
    console.err("purge failed: " + run.error().text + "\n");
    return 1;
  }
  for (const auto& k : run->outcome.kept) console.err("kept " + k.digest + ": " + k.reason + "\n");
  if (run->outcome.interrupted)
    console.err("purge interrupted after " + std::to_string(run->outcome.purged.size()) +
                " record(s); run it again to purge the rest\n");
  std::string absent;
  if (!run->outcome.absent.empty())
    absent = " (" + std::to_string(run->outcome.absent.size()) + " already absent, not deleted again)";
  console.out("purged " + std::to_string(run->outcome.purged.size()) + " record(s)" + absent +
              "; rebuilding index\u2026\n");
  for (const auto& path : run->mismatched) console.err(object_mismatch_line(path));
  for (const auto& path : run->strays) console.err(stray_object_line(path));
  if (run->reindex_error) {
    // The old catalog still lists what was deleted: nothing complete to show.
    console.err("WARNING: purge done but reindex failed: " + run->reindex_error->text + "\n");
    return 1;
  }
  console.out("index rebuilt: " + std::to_string(run->indexed) + " record(s). Audit: " + sidecar->audit_path + "\n");
  return run->outcome.interrupted ? 1 : 0;
}

}  // namespace pellor::keepd
