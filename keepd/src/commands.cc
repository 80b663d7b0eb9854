/*
 * Holds the command table and routes a command line to its handler. dispatch_command looks up
 * args[1] in the table and checks the minimum word count. For a writing command it checks the
 * service folders; it then sweeps stale temporaries from the folders the entry names and calls the
 * handler. The same table drives general_usage and the help text, and needs_no_configuration looks
 * names up in it too, so version and help are answered before any configuration is read.
 */
#include "commands.h"

#include <array>

#include "platform/env.h"
#include "run_loop.h"
#include "service_folders.h"

namespace pellor::keepd {
namespace {

// Every lookup takes the first entry whose name matches, and the listings keep this order. Entries
// without a summary (--version, help, --help, -h) are other names for a command listed before;
// they stay out of the usage line and the command list, and help prints its own line for the help
// names.
const std::array kCommands = {
    CommandSpec{"init", handle_init_command, 0, {}, kWritesKeys, Access::Reads, {},
                "create the folders, the archive key (encrypt on) and the control tokens"},
    CommandSpec{"run", handle_run_command, 0, {}, kWritesNothing, Access::Writes, {},
                "the service: ingest, scheduled integrity checks, control API and web page"},
    CommandSpec{"serve-api", handle_serve_api_command, 0, {}, kWritesManifests | kWritesIndex, Access::Writes, {},
                "the control API alone"},
    CommandSpec{"serve-web", handle_serve_web_command, 0, {}, kWritesManifests | kWritesIndex, Access::Writes, {},
                "the web page alone"},
    CommandSpec{"run-once", handle_run_once_command, 0, {}, kWritesStaging | kWritesIndex, Access::Writes, {},
                "one pass over the spool, then end"},
    CommandSpec{"status", handle_status_command, 0, {}, 0, Access::Reads, {}, "the archive's figures and health lines"},
    CommandSpec{"verify", handle_verify_command, 0, {}, kWritesNothing, Access::Writes, {},
                "an integrity check: writes the next manifest and compares it with the last"},
    CommandSpec{"search", handle_search_command, 0, kUsageSearch, 0, Access::Reads, {},
                "search the index (--json: JSON lines)"},
    CommandSpec{"reindex", handle_reindex_command, 0, {}, kWritesIndex, Access::Writes, {},
                "rebuild the index from the archive"},
    CommandSpec{"export", handle_export_command, 2, kUsageExport, 0, Access::Reads, {},
                "copy the matching records and their checksums for an auditor"},
    CommandSpec{"docs", handle_docs_command, 1, kUsageDocs, 0, Access::Reads, {}, "write the procedure document"},
    CommandSpec{"timestamp", handle_timestamp_command, 0, {}, kWritesManifests, Access::Writes, {},
                "have the newest manifest time-stamped by tsa_url"},
    CommandSpec{"classify", handle_classify_command, 2, kUsageClassify, kWritesIndex, Access::Writes, {},
                "set a record's retention class"},
    CommandSpec{"retention", handle_retention_command, 0, {}, 0, Access::Reads, {}, "the retention report"},
    CommandSpec{"hold", handle_hold_command, 0, kUsageHold, kWritesIndex, Access::WritesUnlessList, {},
                "place, list and release legal holds"},
    CommandSpec{"purge", handle_purge_command, 0, {}, kWritesIndex, Access::Writes, "[--confirm]",
                "list the records past their retention; --confirm deletes them, with an audit log"},
    CommandSpec{"register", handle_register_command, 0, {}, 0, Access::Reads, "[--apply]",
                "show the mail server's settings changes for keepcap; --apply makes them"},
    CommandSpec{"version", handle_version_command, 0, {}, 0, Access::Reads, {}, "print the version (also --version)"},
    CommandSpec{"--version", handle_version_command, 0, {}},
    CommandSpec{"help", handle_help_command, 0, {}},
    CommandSpec{"--help", handle_help_command, 0, {}},
    CommandSpec{"-h", handle_help_command, 0, {}},
};

}  // namespace

int handle_version_command(const Config&, const Words&, Console& console) {
  console.out("keepd " + std::string(kVersion) + "\n");
  return 0;
}

// Only entries with a summary are joined, with "|" between them, so the result reads "usage: keepd
// <init|run|…|version>\n" with no alias in it.
std::string general_usage() {
  std::string names;
  for (const auto& entry : kCommands)
    if (!entry.summary.empty()) names += (names.empty() ? "" : "|") + std::string(entry.name);
  return "usage: keepd <" + names + ">\n";
}

int handle_help_command(const Config&, const Words&, Console& console) {
  std::string out = general_usage() + "commands:\n";
  // A usage text starts with this prefix and ends with one line feed, and the synopsis is what
  // lies between: kUsageDocs gives "docs <out-file.md>". Without a usage text, the synopsis is the
  // name plus any arguments, such as "purge [--confirm]", or just "init".
  constexpr std::string_view kUsagePrefix = "usage: keepd ";
  for (const auto& entry : kCommands) {
    if (entry.summary.empty()) continue;
    // A usage text of its own names the arguments; it ends with its line feed.
    std::string synopsis = entry.usage.empty() ? std::string(entry.name) + (entry.arguments.empty() ? "" : " ") +
                                                     std::string(entry.arguments)
                                               : std::string(entry.usage.substr(kUsagePrefix.size(),
                                                                                entry.usage.size() - kUsagePrefix.size() - 1));
    out += "  " + synopsis + "\n      " + std::string(entry.summary) + "\n";
  }
  out += "  help, --help, -h\n      this text\n";
  out += "configuration: the first of these files that exists is read (none: every default applies)\n";
  // The file named by the variable is marked where it appears among the candidates, so the reader
  // sees which file is tried first.
  const auto named = keepd_named_config();
  for (const std::string& path : keepd_config_candidates()) {
    out += "  " + path;
    if (named && path == *named) out += "   (" + std::string(kConfigVariable) + ")";
    out += "\n";
  }
  if (!named) out += "  (" + std::string(kConfigVariable) + " is not set; when set, it names the file tried first)\n";
  out += "variables:\n  " + std::string(kConfigVariable) + "  the configuration file to read before the others\n";
  console.out(out + std::string(kHelpText));
  return 0;
}

// Both "version" and "--version" point at handle_version_command, so either name qualifies; an
// unknown name gives false and is left to dispatch_command, which prints the usage.
bool needs_no_configuration(std::string_view command) {
  for (const auto& entry : kCommands)
    if (entry.name == command) return entry.handler == handle_version_command || entry.handler == handle_help_command;
  return false;
}

// Only a whole word equal to the flag counts: "--apply=yes" or "--APPLY" does not match "--apply".
bool has_flag(const Words& words, std::string_view flag) {
  for (const auto& w : words)
    if (w == flag) return true;
  return false;
}

// Example: words {"--json", "from:a", "to:b"} with from 0 and skip_flag "--json" give "from:a
// to:b". An empty skip_flag drops nothing, and a `from` at or past the end gives an empty string.
std::string join_words(const Words& words, size_t from, std::string_view skip_flag) {
  std::string out;
  bool first = true;
  for (size_t i = from; i < words.size(); ++i) {
    if (!skip_flag.empty() && words[i] == skip_flag) continue;
    if (!first) out.push_back(' ');
    first = false;
    out += words[i];
  }
  return out;
}

// With fewer than two arguments (only the program path) nothing is looked up, and the usage goes
// out with status 2.
int dispatch_command(const std::vector<std::string>& args, const Config& config, Console& console) {
  if (args.size() >= 2) {
    for (const auto& entry : kCommands) {
      if (entry.name != args[1]) continue;
      Words words(args.begin() + 2, args.end());
      // min_words counts only the words after the command word: "keepd export ./out" has one of
      // the two that export needs, so kUsageExport is printed and the status is 2.
      if (words.size() < entry.min_words) {
        console.err(entry.usage);
        return 2;
      }
      // For hold, only a first word "list" reads; a bare "hold" with no words counts as writing
      // and so still gets the folder check.
      const bool writes = entry.access == Access::Writes ||
                          (entry.access == Access::WritesUnlessList && (words.empty() || words[0] != "list"));
      if (writes) {
        if (auto s = check_service_folders(config, Env::Default()); !s) {
          console.err("keepd: " + s.error().text + "\n");
          return 1;
        }
      }
      // The sweep runs after the folder check, so folders that fail the check are not touched, and
      // before the handler, so the handler starts without leftover temporaries.
      if (entry.writes != kWritesNothing) remove_stale_temps(config, entry.writes, console, true);
      return entry.handler(config, words, console);
    }
  }
  // Reached for a missing command word and for a name that no entry matches.
  console.err(general_usage());
  return 2;
}

}  // namespace pellor::keepd
