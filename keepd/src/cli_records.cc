// The commands that read records out: search, export and docs.
#include "cipher.h"
#include "cli_output.h"
#include "commands.h"
#include "dates.h"
#include "docs.h"
#include "export.h"
#include "health.h"
#include "platform/fs.h"
#include "purge.h"
#include "text.h"

namespace pellor::keepd {
namespace {

// Warnings go to standard error before the search runs, so they show even when it fails.
void warn_about_query(std::string_view query, Console& console) {
  for (const auto& w : search_query_warnings(query)) console.err("warning: " + w + "\n");
}

// Searches up to kSearchTextLimit hits; matched receives the total, which cut_list_line compares
// with the hits shown. Returns 1 on a search error, otherwise 0.
int print_search_results(const std::string& index_dir, std::string_view query, Console& console) {
  warn_about_query(query, console);
  IndexFiles index = open_index(index_dir, console);
  std::uint64_t matched = 0;
  auto hits = search_index(index, query, kSearchTextLimit, &matched);
  if (!hits) {
    console.err("search failed: " + hits.error().text + "\n");
    return 1;
  }
  // The header counts the hits listed, not all that matched.
  std::string out = std::to_string(hits->size()) + " hit(s) for " + std::string(query) + "\n";
  for (const auto& h : *hits) out += format_search_hit_line(h);
  // The cut line is appended only when cut_list_line returns text.
  if (std::string cut = cut_list_line(hits->size(), matched, query); !cut.empty()) out += cut + "\n";
  console.out(out);
  return 0;
}

// Same search as the text form but with kSearchJsonLimit; standard output carries only the JSON
// array.
int print_search_results_json(const std::string& index_dir, std::string_view query, Console& console) {
  warn_about_query(query, console);
  IndexFiles index = open_index(index_dir, console);
  std::uint64_t matched = 0;
  auto hits = search_index(index, query, kSearchJsonLimit, &matched);
  if (!hits) {
    console.err("search failed: " + hits.error().text + "\n");
    return 1;
  }
  // Standard output stays the array its readers parse.
  if (std::string cut = cut_list_line(hits->size(), matched, query); !cut.empty()) console.err(cut + "\n");
  std::string out = "[";
  for (size_t i = 0; i < hits->size(); ++i) {
    // A comma goes before every element but the first; no hits gives "[]".
    if (i) out.push_back(',');
    out += format_search_hit_json((*hits)[i]);
  }
  out += "]\n";
  console.out(out);
  return 0;
}

}  // namespace

int handle_search_command(const Config& config, const Words& words, Console& console) {
  bool json = has_flag(words, "--json");
  std::string query = join_words(words, 0, "--json");
  // A query of only blanks ends with the usage text and status 2.
  if (is_blank(query)) {
    console.err(kUsageSearch);
    return 2;
  }
  if (json) return print_search_results_json(config.index_dir, query, console);
  return print_search_results(config.index_dir, query, console);
}

// The first word is the target folder; the remaining words are joined and passed on to
// export_records. Needs at least two words, else usage and status 2. Status 0 only when neither
// record errors nor summary-file errors occurred.
int handle_export_command(const Config& config, const Words& words, Console& console) {
  if (words.size() < 2) {
    console.err(kUsageExport);
    return 2;
  }
  const std::string& folder = words[0];
  auto result = export_records(config, folder, join_words(words, 1), console);
  if (!result) {
    // A store that cannot be opened is reported with the same fatal line the other commands use.
    if (result.error().store_unavailable) {
      console.err(store_fatal_line(config, result.error().error));
    } else {
      console.err("export failed: " + result.error().error.text + "\n");
    }
    return 1;
  }
  for (const auto& digest : result->mismatched) console.err(export_mismatch_line(digest));
  for (const auto& failure : result->failed) console.err(export_failure_line(failure));
  if (std::string w = export_earlier_files_warning(folder, *result); !w.empty()) console.err("warning: " + w + "\n");
  // The summary-file note is added to the closing line only when such errors occurred.
  std::string summary = result->summary_errors == 0
                            ? std::string()
                            : "; summary files not written: " + std::to_string(result->summary_errors);
  console.out("exported " + std::to_string(result->exported) + " message(s) to " + folder +
              " (errors: " + std::to_string(result->errors) + summary + ")\n");
  return result->errors == 0 && result->summary_errors == 0 ? 0 : 1;
}

int handle_docs_command(const Config& config, const Words& words, Console& console) {
  if (words.empty()) {
    console.err(kUsageDocs);
    return 2;
  }
  const std::string& out_path = words[0];
  // One clock reading: the document's date and the purge eligibility in its table agree.
  const std::uint64_t now = get_unix_seconds();

  // The store must open: its cipher decides whether the document calls the archive encrypted.
  auto store = open_store_or_report(config, console);
  if (!store) return 1;
  IndexFiles index = open_index(config.index_dir, console);
  auto sidecar = open_sidecar_or_report(config.index_dir, console);
  if (!sidecar) return 1;
  // Class figures are taken from the catalog at the same reading of now as the date.
  auto summary = summarize_retention_classes(*sidecar, RetentionRecords::catalog(index.catalog), now);
  if (!summary) {
    console.err("docs failed: " + summary.error().text + "\n");
    return 1;
  }
  auto health = build_health_lines(config, console);
  if (!health) {
    if (health.error().store_unavailable)
      console.err(store_fatal_line(config, health.error().error));
    else
      console.err("docs failed: " + health.error().error.text + "\n");
    return 1;
  }

  ProcedureDocInput in;
  in.date = format_utc_date(now);
  in.version = kVersion;
  // Encryption is read from the opened store's cipher, not from encrypt_setting, which is recorded
  // separately.
  in.encrypted = store->cipher != nullptr;
  in.verify_interval_secs = config.verify_interval_secs;
  in.encrypt_setting = config.encrypt_setting;
  in.api_bind = config.api_bind;
  in.web_bind = config.web_bind;
  in.tsa_url = config.tsa_url;
  in.archive_dir = config.archive_dir;
  in.index_dir = config.index_dir;
  in.manifest_dir = config.manifest_dir;
  in.health_lines = std::move(*health);
  // Each summary row gives a class with its archived and purge-eligible counts.
  for (const auto& row : *summary) in.classes.push_back({row.retention_class, row.archived, row.eligible});

  std::string doc = build_procedure_document(in);
  // Create or truncate the named file itself: a link is written through and a
  // device stays a device.
  if (auto s = fs::write_file(out_path, doc, fs::WriteOptions::in_place()); !s) {
    console.err("docs write failed: " + s.error().text + "\n");
    return 1;
  }
  // The size reported is in characters, counted with count_characters, not in bytes.
  console.out("Verfahrensdokumentation geschrieben: " + out_path + " (" +
              std::to_string(count_characters(doc)) + " Zeichen)\n");
  return 0;
}

}  // namespace pellor::keepd
