/*
 * Maps one control command line to a handler. The first blank splits the verb from its arguments,
 * the verb is upper-cased and looked up in a fixed table, and admin-only verbs are refused for any
 * other role before the handler sees its arguments. Each handler gets a Request bundling the
 * configuration, role, argument text and console. It calls into the store, index, retention and
 * integrity code and turns the outcome into "key=value" reply lines or one error text. Handlers
 * that need the archive open it per command, and a missing key becomes an error text rather than a
 * stop of the service.
 */
#include "control.h"

#include <array>

#include "archive_setup.h"
#include "check_record.h"
#include "cipher.h"
#include "dates.h"
#include "export.h"
#include "health.h"
#include "index.h"
#include "integrity.h"
#include "manifest.h"
#include "platform/env.h"
#include "purge.h"
#include "retention.h"
#include "search.h"
#include "service_folders.h"
#include "spool.h"
#include "store.h"
#include "text.h"

namespace pellor::keepd {
namespace {

// Passed to search_index as the row limit for SEARCH; the matched count it reports separately is
// sent as total=, so a client can see when rows were left out.
constexpr std::uint64_t kControlSearchLimit = 500;

// Holds only references and lives for one handler call inside execute_control_command, so the
// config and console it points to must outlive that call.
struct Request {
  const Config& config;
  Role role;
  std::string_view rest;
  Console& console;
};

using VerbHandler = ControlResult (*)(const Request&);

// One row of the dispatch table; admin_only is checked by the dispatcher before run is called, so
// handlers never check the role themselves.
struct VerbSpec {
  std::string_view verb;
  bool admin_only;
  VerbHandler run;
};

using Lines = std::vector<std::string>;

// Both overloads build the error side of ControlResult; the Error overload keeps only its text.
std::unexpected<std::string> error(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> error(const Error& e) { return std::unexpected(e.text); }

std::string flag(bool b) { return b ? "true" : "false"; }

// Text before the first blank (U+0020 only) and the trimmed text after it.
std::pair<std::string_view, std::string_view> split_first_blank(std::string_view text) {
  // Splits on the first U+0020 only, so a tab stays part of the first word. "PING" gives {"PING",
  // ""}; "EXPORT  out from:a" gives {"EXPORT", "out from:a"}, because the rest is trimmed.
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {text, {}};
  return {text.substr(0, blank), trim_white_space(text.substr(blank + 1))};
}

// A missing archive key is reported as the command's error and the service
// keeps running: one remote request must not stop ingest and both servers.
std::string key_unavailable_text(const Config& config, const Error& e) {
  std::string text = store_fatal_line(config, e);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Every verb that needs the object store opens it through this, so a missing or mismatched key
// becomes the same reply text everywhere.
std::expected<ObjectStore, std::string> open_store_for_command(const Config& config) {
  auto store = open_store(config);
  if (!store) return std::unexpected(key_unavailable_text(config, store.error()));
  return std::move(*store);
}

ControlResult ping(const Request& r) { return Lines{"role=" + std::string(role_name(r.role))}; }

// The three counts come from separate sources (object files in the store, catalog records, spool
// files), so archived, indexed and pending need not agree with each other.
ControlResult status(const Request& r) {
  auto store = open_store_for_command(r.config);
  if (!store) return std::unexpected(store.error());
  IndexFiles index = open_index(r.config.index_dir, r.console);
  std::uint64_t objects = 0;
  if (auto s = count_object_files(store->root, objects); !s) return error(s.error());
  auto indexed = count_catalog_records(index.catalog);
  if (!indexed) return error(indexed.error());
  auto pending = list_spool_files_checked(r.config.spool_dir);
  // The spool directory path goes in front of the error text, so the reply says which directory
  // could not be listed.
  if (!pending) return error(with_context(pending.error(), r.config.spool_dir + ": "));
  return Lines{"archived=" + std::to_string(objects), "indexed=" + std::to_string(*indexed),
               "pending=" + std::to_string(pending->size()), "encrypted=" + flag(store->cipher != nullptr)};
}

ControlResult health(const Request& r) {
  auto lines = build_health_lines(r.config, r.console);
  if (!lines) {
    // A store that cannot be opened yields the same key text as open_store_for_command; any other
    // failure passes its own text through.
    if (lines.error().store_unavailable) return error(key_unavailable_text(r.config, lines.error().error));
    return error(lines.error().error);
  }
  // refused_folder= is added after all health lines, and only when a service folder is refused.
  if (auto refused = refused_service_folder(r.config, Env::Default())) lines->push_back("refused_folder=" + *refused);
  return std::move(*lines);
}

ControlResult search(const Request& r) {
  // The whole rest of the line is the query, blanks included.
  if (r.rest.empty()) return error("usage: SEARCH <query>");
  IndexFiles index = open_index(r.config.index_dir, r.console);
  std::uint64_t matched = 0;
  auto hits = search_index(index, r.rest, kControlSearchLimit, &matched);
  if (!hits) return error(hits.error());
  // A client reads "hits=<n>" and then n rows; what else there is to say comes after them.
  Lines out{"hits=" + std::to_string(hits->size())};
  for (const auto& h : *hits)
    out.push_back(format_utc_date_time(h.captured) + "\t" + h.from + "\t" + h.to + "\t" + h.subject + "\t" + h.digest);
  out.push_back("total=" + std::to_string(matched));
  for (const auto& w : search_query_warnings(r.rest)) out.push_back("warning=" + w);
  return out;
}

ControlResult export_verb(const Request& r) {
  // The output directory is the first word, so it cannot contain a blank; everything after it,
  // trimmed, is the query.
  auto [out_dir, query] = split_first_blank(r.rest);
  if (out_dir.empty() || query.empty()) return error("usage: EXPORT <out_dir> <query>");
  auto counts = export_records(r.config, std::string(out_dir), query, r.console);
  if (!counts) {
    if (counts.error().store_unavailable) return error(key_unavailable_text(r.config, counts.error().error));
    return error(counts.error().error);
  }
  // Mismatched digests are written to the console as well as listed in the reply, so the service's
  // error stream keeps them too.
  for (const auto& digest : counts->mismatched) r.console.err(export_mismatch_line(digest));
  Lines out{"exported=" + std::to_string(counts->exported), "errors=" + std::to_string(counts->errors)};
  // The optional counters below appear only when they are non-zero, so an export without them
  // replies with just exported= and errors=.
  if (counts->summary_errors != 0) out.push_back("summary_errors=" + std::to_string(counts->summary_errors));
  for (const auto& digest : counts->mismatched) out.push_back("mismatched=" + digest);
  for (const auto& failure : counts->failed) out.push_back("failed=" + failure);
  if (counts->earlier_files != 0) out.push_back("earlier_files=" + std::to_string(counts->earlier_files));
  return out;
}

ControlResult verify(const Request& r) {
  // An archive that was never set up is refused with the text archive_never_set_up returns, before
  // any manifest is written.
  if (auto never = archive_never_set_up(r.config)) return error(*never);
  // The manifest pass takes its own lock, so this and the run loop's pass never share a number.
  auto rep = write_integrity_manifest(r.config.archive_dir, r.config.manifest_dir, get_unix_seconds());
  if (!rep) return error(rep.error());
  // Removals are weighed against the purge record, so tamper_suspected is true only for findings
  // that record does not explain, or when the chain is broken.
  const RemovalAccount removals = weigh_removals(r.config, *rep);
  Lines out{"seq=" + std::to_string(rep->seq),       "files=" + std::to_string(rep->files),
            "top=" + rep->top,                       "added=" + std::to_string(rep->added),
            "changed=" + std::to_string(rep->changed), "removed=" + std::to_string(rep->removed),
            "chain_ok=" + flag(rep->chain_ok),
            "tamper_suspected=" + flag(unexplained_findings(*rep, removals) || !rep->chain_ok)};
  if (!rep->chain_ok) out.push_back("chain_error=" + rep->chain_error);
  for (const auto& line : integrity_finding_lines(*rep, removals)) out.push_back("finding=" + line);
  // Alias lines appear only when there are aliases: first the count, then one alias= line per
  // path.
  if (rep->aliases != 0) {
    out.push_back("aliases=" + std::to_string(rep->aliases));
    for (const auto& path : rep->alias_paths) out.push_back("alias=" + path);
  }
  // The service log keeps the finding; the next check compares with this manifest.
  record_check_outcome(r.config, *rep, report_integrity_alert(r.config, *rep, removals, r.console), r.console);
  return out;
}

// Reply lines "damaged=<text>", one per problem the side-file readers met.
void add_damage_lines(const SideFileDamage& damage, Lines& out) {
  for (const auto& d : damage) out.push_back("damaged=" + d.text);
}

// "cannot read <file>: <error>" of each side file that could not be read at
// all, joined: a listing without it would be incomplete, so there is none.
std::optional<std::string> unreadable_side_files(const SideFileDamage& damage) {
  // Returns nullopt when every side file could be read, and the damaged= lines alone then describe
  // the damage. Otherwise the texts of the unreadable entries are joined with "; ", so entries "a"
  // and "b" give "a; b".
  if (!has_unreadable_side_file(damage)) return std::nullopt;
  std::string text;
  for (const auto& d : damage)
    if (d.unreadable) text += (text.empty() ? "" : "; ") + d.text;
  return text;
}

ControlResult retention(const Request& r) {
  IndexFiles index = open_index(r.config.index_dir, r.console);
  auto sidecar = open_retention_sidecar(r.config.index_dir);
  if (!sidecar) return error(sidecar.error());
  // One instant drives both the eligibility count and the asof= date, so the two always describe
  // the same moment.
  std::uint64_t now = get_unix_seconds();
  SideFileDamage damage;
  auto rows = summarize_retention_classes(*sidecar, RetentionRecords::catalog(index.catalog), now, &damage);
  if (!rows) return error(rows.error());
  Lines out{"asof=" + format_utc_date(now)};
  std::uint64_t unknown = 0;
  for (const auto& row : *rows) {
    out.push_back("class=" + std::string(retention_class_name(row.retention_class)) +
                  " years=" + std::to_string(retention_years(row.retention_class)) +
                  " archived=" + std::to_string(row.archived) + " eligible=" + std::to_string(row.eligible));
    unknown += row.unknown_capture;
  }
  // This is checked only after the summary has run, because that call is what fills `damage`.
  if (auto unreadable = unreadable_side_files(damage)) return error(*unreadable);
  // Unknown capture times are summed over all class rows and reported once, and only when there
  // are some.
  if (unknown > 0) out.push_back("unknown_capture=" + std::to_string(unknown));
  add_damage_lines(damage, out);
  return out;
}

ControlResult hold_list(const Request& r) {
  auto sidecar = open_retention_sidecar(r.config.index_dir);
  if (!sidecar) return error(sidecar.error());
  Lines out;
  SideFileDamage damage;
  // Each row is the hold id, its record count and "released" or "active", separated by tabs. There
  // is no header line, so no holds give an empty reply.
  for (const auto& h : list_holds(sidecar->holds_path, &damage))
    out.push_back(h.id + "\t" + std::to_string(h.records) + "\t" + (h.released ? "released" : "active"));
  if (auto unreadable = unreadable_side_files(damage)) return error(*unreadable);
  add_damage_lines(damage, out);
  return out;
}

ControlResult classify(const Request& r) {
  // The arguments are split on any white space; only the first two words are used and any further
  // ones are ignored.
  auto words = split_white_space(r.rest);
  if (words.size() < 2) return error("usage: CLASSIFY <digest> <brief|beleg|buch>");
  auto cls = parse_retention_class(words[1]);
  if (!cls) return error("unknown class");
  auto sidecar = open_retention_sidecar(r.config.index_dir);
  if (!sidecar) return error(sidecar.error());
  if (auto s = classify_archived_record(*sidecar, r.config.archive_dir, words[0], *cls); !s) return error(s.error());
  return Lines{"classified " + std::string(words[0]) + " as " + std::string(retention_class_name(*cls))};
}

ControlResult hold_add(const Request& r) {
  // The id is the first word and the trimmed rest is the query; both must be present.
  auto [id, query] = split_first_blank(r.rest);
  if (id.empty() || query.empty()) return error("usage: HOLD-ADD <id> <query>");
  IndexFiles index = open_index(r.config.index_dir, r.console);
  auto sidecar = open_retention_sidecar(r.config.index_dir);
  if (!sidecar) return error(sidecar.error());
  auto held = place_hold(*sidecar, index, id, query);
  if (!held) return error("hold add failed: " + held.error().text);
  return Lines{"held=" + std::to_string(*held)};
}

ControlResult hold_release(const Request& r) {
  if (r.rest.empty()) return error("usage: HOLD-RELEASE <id>");
  auto sidecar = open_retention_sidecar(r.config.index_dir);
  if (!sidecar) return error(sidecar.error());
  // Read before lift_hold, so the answer reflects the holds file as it was. An unknown id is still
  // passed to lift_hold, and only the reply text differs.
  const bool known = hold_was_added(sidecar->holds_path, r.rest);
  if (auto s = lift_hold(*sidecar, r.rest); !s) return error(s.error());
  if (!known) return Lines{unknown_hold_released_text(r.rest)};
  return Lines{"released " + std::string(r.rest)};
}

ControlResult purge(const Request& r) {
  bool confirmed = false;
  // `--confirm` anywhere among the words switches from the preview to the real purge; every other
  // word is ignored.
  for (auto w : split_white_space(r.rest))
    if (w == "--confirm") confirmed = true;
  IndexFiles index = open_index(r.config.index_dir, r.console);
  auto sidecar = open_retention_sidecar(r.config.index_dir);
  if (!sidecar) return error(sidecar.error());
  // The store is opened for the preview too, so a missing key fails a dry run as well.
  auto store = open_store_for_command(r.config);
  if (!store) return std::unexpected(store.error());
  std::uint64_t now = get_unix_seconds();
  if (!confirmed) {
    auto preview = preview_purge(*sidecar, index, now, true);
    if (!preview) return error(preview.error());
    Lines out{"dry_run=true", "purgeable=" + std::to_string(preview->purgeable),
              "held_expired=" + std::to_string(preview->held)};
    if (preview->kept_for_damage > 0) out.push_back("kept_for_damage=" + std::to_string(preview->kept_for_damage));
    add_damage_lines(preview->damage, out);
    return out;
  }
  auto run = run_confirmed_purge(*sidecar, index, *store, now, true);
  if (!run) return error(run.error());
  // A reindex error replaces the whole reply with its text.
  if (run->reindex_error) return error(*run->reindex_error);
  Lines out{"purged=" + std::to_string(run->outcome.purged.size())};
  if (!run->outcome.absent.empty()) out.push_back("already_absent=" + std::to_string(run->outcome.absent.size()));
  for (const auto& k : run->outcome.kept) out.push_back("kept=" + k.digest + " " + k.reason);
  // Both mismatched and stray paths are reported under the same not_indexed= key.
  for (const auto& path : run->mismatched) out.push_back("not_indexed=" + path);
  for (const auto& path : run->strays) out.push_back("not_indexed=" + path);
  return out;
}

// Searched in order for an exact match of the upper-cased verb. The first eight rows are open to
// any role and the last four need Role::Admin.
const std::array kVerbs = {
    VerbSpec{"PING", false, ping},
    VerbSpec{"STATUS", false, status},
    VerbSpec{"HEALTH", false, health},
    VerbSpec{"SEARCH", false, search},
    VerbSpec{"EXPORT", false, export_verb},
    VerbSpec{"VERIFY", false, verify},
    VerbSpec{"RETENTION", false, retention},
    VerbSpec{"HOLD-LIST", false, hold_list},
    VerbSpec{"CLASSIFY", true, classify},
    VerbSpec{"HOLD-ADD", true, hold_add},
    VerbSpec{"HOLD-RELEASE", true, hold_release},
    VerbSpec{"PURGE", true, purge},
};

}  // namespace

ControlResult execute_control_command(const Config& config, Role role, std::string_view line, Console& console) {
  auto [verb_text, rest] = split_first_blank(line);
  std::string verb = unicode_upper(verb_text);
  // An empty line gives an empty verb and is rejected before the table lookup.
  if (verb.empty()) return error("empty command");
  for (const auto& entry : kVerbs) {
    if (entry.verb != verb) continue;
    // The role is checked before the handler parses anything, so a non-admin gets "forbidden" even
    // when the arguments are malformed.
    if (entry.admin_only && role != Role::Admin) return error("forbidden: admin role required");
    return entry.run(Request{config, role, rest, console});
  }
  // The reply names the verb after upper-casing, not as it was typed.
  return error("unknown command: " + verb);
}

}  // namespace pellor::keepd
