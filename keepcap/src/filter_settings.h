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
// "cannot read settings <path>: <error>": a candidate that is there but
// cannot be read; every capture fails with it until keepcap is restarted.
inline constexpr std::string_view kSettingsUnreadable = "cannot read settings ";
// Written once after the start line when the settings could not be read.
inline constexpr std::string_view kJournalingUnavailable = "; every message is rejected until restart";

struct FilterSettings {
  std::optional<LogFile> log;  // absent when keepcap.log could not be opened
  std::string spool_dir;
  std::string base_dir;        // relative queue file paths are read below it
  std::string case_id;         // empty: no X-Journal-Case line
  bool fail_closed = true;
  std::string unavailable;     // why every capture fails; empty when settings were read
  std::string config_file;     // the file read; empty: none, defaults
  std::vector<std::string> warnings;  // about the configuration, for the log
  std::string log_path;        // keepcap.log in the program folder
  std::string log_error;       // why it could not be opened; empty while it is open
};

// Where the configuration is looked for, in order: PELLOR_KEEPCAP_CFG (when
// set to something not blank), keepcap.cfg beside the program, the fixed
// system path.
std::vector<std::string> filter_config_candidates(const std::string& program_dir,
                                                  const std::optional<std::string>& env_value);

// Only "false", "no" and "0" turn fail-closed off; anything else keeps it on.
bool parse_fail_closed(std::string_view value);

// The first candidate that is there and reads as UTF-8 gives the settings; a
// missing one or one that is not UTF-8 is passed over. One that is there but
// cannot be read (an I/O error, no permission, a folder) is not: the
// settings must not silently come from another file, so `unavailable` says
// why and fail_closed stays on. Opens keepcap.log in `program_dir`.
FilterSettings load_filter_settings(const std::string& program_dir,
                                    const std::optional<std::string>& env_value);

// Tries again to open an absent log (a folder made writable later); true when
// the log is open.
bool reopen_log(FilterSettings& settings);

// Control characters (C0, DEL, C1) as "\xHH" (C1: "\u00HH"), so that a text
// from a request stays on its one log line.
std::string escape_control_chars(std::string_view text);

// "<unix seconds> <message>\n" to the log when it is open, the message's
// control characters escaped; errors are ignored so that logging never stops
// a capture.
void write_log_line(FilterSettings& settings, std::string_view message);

}  // namespace pellor
