#include "commands.h"

#include <array>

namespace pellor::keepd {
namespace {

// Stands in for a command whose handler is not part of this build yet.
template <const std::string_view& Name>
int not_available(const Config&, const Words&, Console& console) {
  console.err("keepd: " + std::string(Name) + " is not available yet\n");
  return 1;
}

inline constexpr std::string_view kInit = "init", kRun = "run", kServeApi = "serve-api",
                                  kServeWeb = "serve-web", kRunOnce = "run-once", kStatus = "status",
                                  kVerify = "verify", kSearch = "search", kReindex = "reindex",
                                  kExport = "export", kDocs = "docs", kTimestamp = "timestamp",
                                  kClassify = "classify", kRetention = "retention", kHold = "hold",
                                  kPurge = "purge", kRegister = "register";

const std::array kCommands = {
    CommandSpec{kInit, not_available<kInit>, 0, {}},
    CommandSpec{kRun, not_available<kRun>, 0, {}},
    CommandSpec{kServeApi, not_available<kServeApi>, 0, {}},
    CommandSpec{kServeWeb, not_available<kServeWeb>, 0, {}},
    CommandSpec{kRunOnce, not_available<kRunOnce>, 0, {}},
    CommandSpec{kStatus, not_available<kStatus>, 0, {}},
    CommandSpec{kVerify, not_available<kVerify>, 0, {}},
    CommandSpec{kSearch, not_available<kSearch>, 0, kUsageSearch},
    CommandSpec{kReindex, not_available<kReindex>, 0, {}},
    CommandSpec{kExport, not_available<kExport>, 2, kUsageExport},
    CommandSpec{kDocs, not_available<kDocs>, 1, kUsageDocs},
    CommandSpec{kTimestamp, not_available<kTimestamp>, 0, {}},
    CommandSpec{kClassify, not_available<kClassify>, 2, kUsageClassify},
    CommandSpec{kRetention, not_available<kRetention>, 0, {}},
    CommandSpec{kHold, not_available<kHold>, 0, kUsageHold},
    CommandSpec{kPurge, not_available<kPurge>, 0, {}},
    CommandSpec{kRegister, not_available<kRegister>, 0, {}},
    CommandSpec{"version", handle_version_command, 0, {}},
    CommandSpec{"--version", handle_version_command, 0, {}},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

int handle_version_command(const Config&, const Words&, Console& console) {
  console.out("keepd " + std::string(kVersion) + "\n");
  return 0;
}

bool has_flag(const Words& words, std::string_view flag) {
  for (const auto& w : words)
    if (w == flag) return true;
  return false;
}

std::string join_words(const Words& words, size_t from, std::string_view skip_flag) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (!skip_flag.empty() && words[i] == skip_flag) continue;
    if (!out.empty()) out.push_back(' ');
    out += words[i];
  }
  return out;
}

int dispatch_command(const std::vector<std::string>& args, const Config& config, Console& console) {
  if (args.size() >= 2) {
    for (const auto& spec : kCommands) {
      if (spec.name != args[1]) continue;
      Words words(args.begin() + 2, args.end());
      if (words.size() < spec.min_words) {
        console.err(spec.usage);
        return 2;
      }
      return spec.handler(config, words, console);
    }
  }
  console.err(kUsageGeneral);
  return 2;
}

}  // namespace pellor::keepd
