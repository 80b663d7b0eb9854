#include "commands.h"

#include <array>

#include "platform/env.h"
#include "run_loop.h"
#include "service_folders.h"

namespace pellor::keepd {
namespace {

const std::array kCommands = {
    CommandSpec{"init", handle_init_command, 0, {}, kWritesKeys},
    CommandSpec{"run", handle_run_command, 0, {}, kWritesNothing, Access::Writes},
    CommandSpec{"serve-api", handle_serve_api_command, 0, {}, kWritesManifests | kWritesIndex, Access::Writes},
    CommandSpec{"serve-web", handle_serve_web_command, 0, {}, kWritesManifests | kWritesIndex, Access::Writes},
    CommandSpec{"run-once", handle_run_once_command, 0, {}, kWritesStaging | kWritesIndex, Access::Writes},
    CommandSpec{"status", handle_status_command, 0, {}},
    CommandSpec{"verify", handle_verify_command, 0, {}, kWritesNothing, Access::Writes},
    CommandSpec{"search", handle_search_command, 0, kUsageSearch},
    CommandSpec{"reindex", handle_reindex_command, 0, {}, kWritesIndex, Access::Writes},
    CommandSpec{"export", handle_export_command, 2, kUsageExport},
    CommandSpec{"docs", handle_docs_command, 1, kUsageDocs},
    CommandSpec{"timestamp", handle_timestamp_command, 0, {}, kWritesManifests, Access::Writes},
    CommandSpec{"classify", handle_classify_command, 2, kUsageClassify, kWritesIndex, Access::Writes},
    CommandSpec{"retention", handle_retention_command, 0, {}},
    CommandSpec{"hold", handle_hold_command, 0, kUsageHold, kWritesIndex, Access::WritesUnlessList},
    CommandSpec{"purge", handle_purge_command, 0, {}, kWritesIndex, Access::Writes},
    CommandSpec{"register", handle_register_command, 0, {}},
    CommandSpec{"version", handle_version_command, 0, {}},
    CommandSpec{"--version", handle_version_command, 0, {}},
    CommandSpec{"help", handle_help_command, 0, {}},
};

}  // namespace

int handle_version_command(const Config&, const Words&, Console& console) {
  console.out("keepd " + std::string(kVersion) + "\n");
  return 0;
}

int handle_help_command(const Config&, const Words&, Console& console) {
  console.out(std::string(kUsageGeneral) + std::string(kHelpText));
  return 0;
}

bool needs_no_configuration(std::string_view command) {
  return command == "version" || command == "--version" || command == "help";
}

bool has_flag(const Words& words, std::string_view flag) {
  for (const auto& w : words)
    if (w == flag) return true;
  return false;
}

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

int dispatch_command(const std::vector<std::string>& args, const Config& config, Console& console) {
  if (args.size() >= 2) {
    for (const auto& entry : kCommands) {
      if (entry.name != args[1]) continue;
      Words words(args.begin() + 2, args.end());
      if (words.size() < entry.min_words) {
        console.err(entry.usage);
        return 2;
      }
      const bool writes = entry.access == Access::Writes ||
                          (entry.access == Access::WritesUnlessList && (words.empty() || words[0] != "list"));
      if (writes) {
        if (auto s = check_service_folders(config, Env::Default()); !s) {
          console.err("keepd: " + s.error().text + "\n");
          return 1;
        }
      }
      if (entry.writes != kWritesNothing) remove_stale_temps(config, entry.writes, console, true);
      return entry.handler(config, words, console);
    }
  }
  console.err(kUsageGeneral);
  return 2;
}

}  // namespace pellor::keepd
