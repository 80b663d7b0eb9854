// The service commands: run, serve-api, serve-web, run-once, status and reindex.
#include "api.h"
#include "cipher.h"
#include "cli_output.h"
#include "commands.h"
#include "health.h"
#include "index.h"
#include "ingest.h"
#include "run_loop.h"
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
  IngestCounts counts = ingest_spool_pass(config.spool_dir, *store, index, console);
  console.out("run-once: archived=" + std::to_string(counts.archived) + " duplicate=" +
              std::to_string(counts.duplicate) + " errors=" + std::to_string(counts.errors) + "\n");
  return 0;
}

int handle_status_command(const Config& config, const Words&, Console& console) {
  warn_if_token_file_exposed(config.token_file, console);
  IndexFiles index = open_index(config.index_dir, console);
  // Every figure or none: a folder or file that cannot be read is no smaller number.
  auto failed = [&](const Error& e) {
    console.err("status failed: " + e.text + "\n");
    return 1;
  };
  std::uint64_t archived = 0;
  if (auto s = count_object_files(config.archive_dir, archived); !s) return failed(s.error());
  auto indexed = count_catalog_records(index.catalog);
  if (!indexed) return failed(indexed.error());
  auto pending = list_spool_files_checked(config.spool_dir);
  if (!pending) return failed(with_context(pending.error(), config.spool_dir + ": "));
  auto health = build_health_lines(config, console);
  if (!health) {
    if (health.error().store_unavailable) {
      console.err(store_fatal_line(config, health.error().error));
      return 1;
    }
    return failed(health.error().error);
  }
  std::string out = "archived      = " + std::to_string(archived) + "\n" +
                    "indexed       = " + std::to_string(*indexed) + "\n" +
                    "spool_pending = " + std::to_string(pending->size()) + "\n" +
                    "archive_dir   = " + config.archive_dir + "\n" + "-- health --\n";
  for (const auto& line : *health) out += "  " + line + "\n";
  console.out(out);
  return 0;
}

int handle_reindex_command(const Config& config, const Words&, Console& console) {
  IndexFiles index = open_index(config.index_dir, console);
  auto store = open_store_or_report(config, console);
  if (!store) return 1;
  std::vector<std::string> mismatched;
  auto count = rebuild_index(index, *store, &mismatched);
  for (const std::string& path : mismatched) console.err(object_mismatch_line(path));
  if (!count) {
    // The old index stays; no count may look like the archive's.
    console.err("reindex failed: " + count.error().text + "\n");
    return 1;
  }
  console.out("reindex: " + std::to_string(*count) + " record(s) indexed from " + config.archive_dir + "\n");
  return 0;
}

}  // namespace pellor::keepd
