// The service commands: run, serve-api, serve-web, run-once, status and reindex.
#include "api.h"
#include "archive_setup.h"
#include "cipher.h"
#include "cli_output.h"
#include "commands.h"
#include "health.h"
#include "index.h"
#include "ingest.h"
#include "platform/env.h"
#include "run_loop.h"
#include "service_folders.h"
#include "spool.h"
#include "store.h"
#include "tokens.h"
#include "webui.h"

namespace pellor::keepd {

int handle_run_command(const Config& config, const Words&, Console& console) {
  return run_service(config, console);
}

int handle_serve_api_command(const Config& config, const Words&, Console& console) {
  if (auto s = serve_control_api(config, console); !s) {
    console.err(std::string(kApiServerStopped) + s.error().text + "\n");
    return 1;
  }
  return 0;
}

int handle_serve_web_command(const Config& config, const Words&, Console& console) {
  if (auto s = serve_web_ui(config, console); !s) {
    console.err(std::string(kWebUiStopped) + s.error().text + "\n");
    return 1;
  }
  return 0;
}

int handle_run_once_command(const Config& config, const Words&, Console& console) {
  auto store = open_store_or_report(config, console);
  if (!store) return 1;
  IndexFiles index = open_index(config.index_dir, console);
  // As run and status: a spool nobody writes to archives nothing, silently.
  if (auto missing = missing_spool_warning(config.spool_dir)) console.err("warning: " + *missing + "\n");
  IngestCounts counts = ingest_spool_pass(config.spool_dir, *store, index, console);
  // After the pass, so that its listing is the spool's first.
  remove_stale_temps(config, kWritesSpool, console, true);
  console.out("run-once: archived=" + std::to_string(counts.archived) + " duplicate=" +
              std::to_string(counts.duplicate) + " errors=" + std::to_string(counts.errors) + "\n");
  return 0;
}

int handle_status_command(const Config& config, const Words&, Console& console) {
  warn_if_token_file_exposed(config.token_file, console);
  warn_if_key_file_exposed(config.key_file, config.token_file, console);
  // Before the figures, whose index opener makes the index folder.
  const auto never = archive_never_set_up(config);
  // The figures above and below the health line come from one look at the
  // archive; every figure or none: a folder or file that cannot be read is no
  // smaller number.
  auto figures = gather_health_figures(config, console);
  if (!figures) {
    if (figures.error().store_unavailable)
      console.err(store_fatal_line(config, figures.error().error));
    else
      console.err("status failed: " + figures.error().error.text + "\n");
    return 1;
  }
  if (auto missing = missing_spool_warning(config.spool_dir)) console.err("warning: " + *missing + "\n");
  if (never) console.err("warning: " + *never + never_set_up_advice(config) + "\n");
  std::string out = "archived      = " + std::to_string(figures->archived) + "\n" +
                    "indexed       = " + std::to_string(figures->indexed) + "\n" +
                    "failing       = " + std::to_string(figures->failing_digest) +
                    " (records failing their digest)\n" +
                    "spool_pending = " + std::to_string(figures->spool_pending) + "\n" +
                    "archive_dir   = " + config.archive_dir + "\n" +
                    "config        = " + config_file_label(config.config_file) + "\n";
  if (auto refused = refused_service_folder(config, Env::Default())) out += "refused       = " + *refused + "\n";
  out += "-- health --\n";
  for (const auto& line : format_health_lines(*figures)) out += "  " + line + "\n";
  console.out(out);
  return 0;
}

int handle_reindex_command(const Config& config, const Words&, Console& console) {
  IndexFiles index = open_index(config.index_dir, console);
  auto store = open_store_or_report(config, console);
  if (!store) return 1;
  std::vector<std::string> mismatched, strays;
  auto count = rebuild_index(index, *store, &mismatched, &strays);
  for (const std::string& path : mismatched) console.err(object_mismatch_line(path));
  for (const std::string& path : strays) console.err(stray_object_line(path));
  if (!count) {
    // The old index stays; no count may look like the archive's.
    console.err("reindex failed: " + count.error().text + "\n");
    return 1;
  }
  console.out("reindex: " + std::to_string(*count) + " record(s) indexed from " + config.archive_dir + "\n");
  return 0;
}

}  // namespace pellor::keepd
