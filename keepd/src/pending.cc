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

int handle_run_command(const Config&, const Words&, Console& c) { return not_available("run", c); }

int handle_serve_api_command(const Config&, const Words&, Console& c) { return not_available("serve-api", c); }

int handle_serve_web_command(const Config&, const Words&, Console& c) { return not_available("serve-web", c); }



int handle_verify_command(const Config&, const Words&, Console& c) { return not_available("verify", c); }





int handle_timestamp_command(const Config&, const Words&, Console& c) { return not_available("timestamp", c); }






}  // namespace pellor::keepd
