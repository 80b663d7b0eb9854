// Commands whose modules are not part of this build yet. Each module that
// carries a command out removes its line here.
#include "commands.h"

namespace pellor::keepd {
namespace {

int not_available(const char* name, Console& console) {
  console.err("keepd: " + std::string(name) + " is not available yet\n");
  return 1;
}

}  // namespace

int handle_init_command(const Config&, const Words&, Console& c) { return not_available("init", c); }


int handle_serve_api_command(const Config&, const Words&, Console& c) { return not_available("serve-api", c); }

int handle_serve_web_command(const Config&, const Words&, Console& c) { return not_available("serve-web", c); }

int handle_run_once_command(const Config&, const Words&, Console& c) { return not_available("run-once", c); }

int handle_status_command(const Config&, const Words&, Console& c) { return not_available("status", c); }


int handle_search_command(const Config&, const Words&, Console& c) { return not_available("search", c); }

int handle_reindex_command(const Config&, const Words&, Console& c) { return not_available("reindex", c); }

int handle_export_command(const Config&, const Words&, Console& c) { return not_available("export", c); }

int handle_docs_command(const Config&, const Words&, Console& c) { return not_available("docs", c); }


int handle_classify_command(const Config&, const Words&, Console& c) { return not_available("classify", c); }

int handle_retention_command(const Config&, const Words&, Console& c) { return not_available("retention", c); }

int handle_hold_command(const Config&, const Words&, Console& c) { return not_available("hold", c); }

int handle_purge_command(const Config&, const Words&, Console& c) { return not_available("purge", c); }


}  // namespace pellor::keepd
