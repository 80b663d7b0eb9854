// The settings keepcap reads once at start-up, and its log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "platform/log_file.h"
#include "platform/target.h"

namespace pellor {

inline constexpr std::string_view kKeepcapVersion = "1.0.0";
inline constexpr std::string_view kDefaultSpoolDir =
    os::kWindows ? "C:\\ProgramData\\pellor-journal\\spool" : "/var/lib/pellor-journal/spool";
inline constexpr std::string_view kDefaultBaseDir = os::kWindows ? "C:\\MailServer" : "/var/mailserver";

struct FilterSettings {
  std::optional<LogFile> log;  // absent when keepcap.log could not be opened
  std::string spool_dir;
  std::string base_dir;        // relative queue file paths are read below it
  std::string case_id;         // empty: no X-Journal-Case line
  bool fail_closed = true;
};

// Where the configuration is looked for, in order: PELLOR_KEEPCAP_CFG (when
// set to something not blank), keepcap.cfg beside the program, the fixed
// system path.
std::vector<std::string> filter_config_candidates(const std::string& program_dir,
                                                  const std::optional<std::string>& env_value);

// Only "false", "no" and "0" turn fail-closed off; anything else keeps it on.
bool parse_fail_closed(std::string_view value);

// Reads the configuration and opens keepcap.log in `program_dir`.
FilterSettings load_filter_settings(const std::string& program_dir,
                                    const std::optional<std::string>& env_value);

// "<unix seconds> <message>\n" to the log when it is open; errors are ignored
// so that logging never stops a capture.
void write_log_line(FilterSettings& settings, std::string_view message);

}  // namespace pellor
