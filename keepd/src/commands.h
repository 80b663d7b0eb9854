// The command layer of keepd: the command table, its usage texts and the
// handlers. Handlers print and choose the exit status; the operations they call
// (and the control verbs in control.cc call) do neither.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "service_config.h"

namespace pellor::keepd {

// The words after the command word.
using Words = std::vector<std::string>;
using CommandHandler = int (*)(const Config&, const Words& words, Console&);

// Whether a command writes into the service's folders: one that does runs only
// as the archive's owner and only on folders no other account controls.
enum class Access {
  Reads,
  Writes,
  WritesUnlessList,  // "hold list" reads; the other hold commands write
};

struct CommandSpec {
  std::string_view name;
  CommandHandler handler;
  size_t min_words;          // fewer words print `usage` and give status 2
  std::string_view usage;    // empty when the command has no usage text of its own
  unsigned writes = 0;       // WrittenFolders (run_loop.h): swept of stale temporary files first
  Access access = Access::Reads;
  // For help: the arguments of a command without a usage text, and what it does;
  // no summary: another name of a command listed before, left out of the usage.
  std::string_view arguments = {};
  std::string_view summary = {};
};

inline constexpr std::string_view kUsageSearch =
    "usage: keepd search [--json] <query>   e.g.  from:acme to:buyer subject:invoice after:2026-01-01\n";
inline constexpr std::string_view kUsageExport =
    "usage: keepd export <out-dir> <query>   e.g.  export ./out case:CASE-2026-001\n";
inline constexpr std::string_view kUsageDocs = "usage: keepd docs <out-file.md>\n";
inline constexpr std::string_view kUsageClassify = "usage: keepd classify <digest> <brief|beleg|buch>\n";
inline constexpr std::string_view kUsageHold =
    "usage: keepd hold add <hold-id> <query> | hold list | hold release <hold-id>\n";

// Exit statuses beyond 0 (done), 1 (failed) and 2 (usage or invalid argument):
// a check that found changed or removed records or a broken chain.
inline constexpr int kExitTamper = 3;

inline constexpr std::string_view kHelpText =
    "exit status:\n"
    "  0  done; for verify only when it printed \"integrity OK\"\n"
    "  1  the command failed; verify: the check could not be made; timestamp: nothing was stamped\n"
    "     (the authority failed, or the latest manifest's check did not hold)\n"
    "  2  usage error or invalid argument; timestamp: no tsa_url configured\n"
    "  3  verify: TAMPER SUSPECTED or CHAIN BROKEN\n";

// "usage: keepd <init|run|…|version>\n": the commands of the table, in its order.
std::string general_usage();

// Commands answered without reading any configuration.
bool needs_no_configuration(std::string_view command);

// Runs the command named by args[1] (args[0] is the program path).
int dispatch_command(const std::vector<std::string>& args, const Config& config, Console& console);

// Whether a flag word stands anywhere among the words.
bool has_flag(const Words& words, std::string_view flag);
// The words without the given flag, joined with single blanks.
std::string join_words(const Words& words, size_t from, std::string_view skip_flag = {});


// The handlers, defined in the cli_*.cc files by group.
int handle_init_command(const Config& config, const Words& words, Console& console);
int handle_run_command(const Config& config, const Words& words, Console& console);
int handle_serve_api_command(const Config& config, const Words& words, Console& console);
int handle_serve_web_command(const Config& config, const Words& words, Console& console);
int handle_run_once_command(const Config& config, const Words& words, Console& console);
int handle_status_command(const Config& config, const Words& words, Console& console);
int handle_verify_command(const Config& config, const Words& words, Console& console);
int handle_search_command(const Config& config, const Words& words, Console& console);
int handle_reindex_command(const Config& config, const Words& words, Console& console);
int handle_export_command(const Config& config, const Words& words, Console& console);
int handle_docs_command(const Config& config, const Words& words, Console& console);
int handle_timestamp_command(const Config& config, const Words& words, Console& console);
int handle_help_command(const Config& config, const Words& words, Console& console);
int handle_classify_command(const Config& config, const Words& words, Console& console);
int handle_retention_command(const Config& config, const Words& words, Console& console);
int handle_hold_command(const Config& config, const Words& words, Console& console);
int handle_purge_command(const Config& config, const Words& words, Console& console);
int handle_register_command(const Config& config, const Words& words, Console& console);
int handle_version_command(const Config& config, const Words& words, Console& console);

}  // namespace pellor::keepd
