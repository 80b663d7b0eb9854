#include <string>
#include <vector>

#include "commands.h"
#include "config.h"
#include "console.h"
#include "platform/os.h"
#include "service_config.h"
#include "text.h"

int main(int argc, char** argv) {
  using namespace pellor;
  // A closed console pipe must show up as a failed write, not end the process.
  os::ignore_broken_pipe();
  os::keep_freed_memory();
  keepd::Console console;
  std::vector<std::string> args = os::command_line_arguments(argc, argv);
  for (size_t i = 1; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) {
      console.err("keepd: argument is not valid UTF-8\n");
      return 2;
    }
  }
  // version and help answer from the program alone, whatever the settings file.
  if (args.size() >= 2 && keepd::needs_no_configuration(args[1])) {
    int status = keepd::dispatch_command(args, keepd::Config{}, console);
    return status == 0 && console.failed() ? 1 : status;
  }
  // Read even for unknown commands. A settings file that is there but
  // unreadable ends keepd: running on defaults would serve some other archive.
  auto file = load_config_file(keepd::keepd_config_candidates(), keepd::keepd_config_keys(),
                               keepd::keepd_config_flags());
  if (!file) {
    console.err("keepd: cannot read configuration file " + file.error().text + "\n");
    return 1;
  }
  warn_if_named_file_missing(*file, keepd::kConfigVariable, keepd::keepd_named_config());
  for (const std::string& warning : file->warnings) console.err("keepd: warning: " + warning + "\n");
  keepd::Config config = keepd::build_config(file->map);
  config.config_file = file->path;
  int status = keepd::dispatch_command(args, config, console);
  if (status == 0 && console.failed()) return 1;
  return status;
}
