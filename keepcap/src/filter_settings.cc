/*
 * Finds and reads keepcap's configuration into FilterSettings and keeps its log file.
 * load_filter_settings hands the candidates from filter_config_candidates to load_config_file in
 * order; if reading fails, the map stays empty, so every key takes its default and `unavailable`
 * holds the reason. The log is opened here once, and reopen_log tries again later. write_log_line
 * writes only while the log is open and passes each message through escape_control_chars, so every
 * entry stays on one line.
 */
#include "filter_settings.h"

#include <cstdio>

#include "dates.h"
#include "platform/fs.h"
#include "text.h"

namespace pellor {

namespace {

// The variable's value when it names a file.
std::optional<std::string> named_config(const std::optional<std::string>& env_value) {
  // A value that is not UTF-8 or is only blank names no file; the same test later decides whether
  // a missing named file is warned about.
  if (env_value && is_valid_utf8(*env_value) && !is_blank(*env_value)) return env_value;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> filter_config_candidates(const std::string& program_dir,
                                                  const std::optional<std::string>& env_value) {
  std::vector<std::string> out;
  // The named file comes first, so it wins over keepcap.cfg beside the program and over the system
  // path.
  if (auto named = named_config(env_value)) out.push_back(std::move(*named));
  out.push_back(fs::join_path(program_dir, "keepcap.cfg"));
  out.push_back("/etc/pellor-journal/keepcap.cfg");
  return out;
}

bool parse_fail_closed(std::string_view value) {
  // The comparison is exact: "False", "NO" or an empty value all keep fail-closed on.
  return !(value == "false" || value == "no" || value == "0");
}

FilterSettings load_filter_settings(const std::string& program_dir,
                                    const std::optional<std::string>& env_value) {
  ConfigMap config;
  std::string unavailable;
  static const std::vector<std::string_view> kKeys = {"spool_dir", "base_dir", "fail_closed", "case_id"};
  FilterSettings s;
  static const std::vector<FlagKey> kFlags = {
      {"fail_closed", "true (a message that cannot be journaled is rejected)"}};
  if (auto loaded = load_config_file(filter_config_candidates(program_dir, env_value), kKeys, kFlags)) {
    warn_if_named_file_missing(*loaded, "PELLOR_KEEPCAP_CFG", named_config(env_value));
    config = std::move(loaded->map);
    s.config_file = std::move(loaded->path);
    s.warnings = std::move(loaded->warnings);
  } else {
    // The map stays empty, so the lines below fill every setting with its default, and fail_closed
    // becomes true.
    unavailable = std::string(kSettingsUnreadable) + loaded.error().text;
  }
  s.spool_dir = config_get_or(config, "spool_dir", kDefaultSpoolDir);
  s.base_dir = config_get_or(config, "base_dir", kDefaultBaseDir);
  s.log_path = fs::join_path(program_dir, "keepcap.log");
  (void)reopen_log(s);
  s.fail_closed = parse_fail_closed(config_get_or(config, "fail_closed", "true"));
  s.case_id = config_get_or(config, "case_id", "");
  s.unavailable = std::move(unavailable);
  return s;
}

bool reopen_log(FilterSettings& settings) {
  // An open log is never replaced.
  if (settings.log) return true;
  auto log = LogFile::open(settings.log_path);
  if (!log) {
    settings.log_error = log.error().text;
    return false;
  }
  settings.log.emplace(std::move(*log));
  // Cleared so that an empty log_error means the log is open.
  settings.log_error.clear();
  return true;
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // At the last byte next is 0, so a trailing lone 0xc2 is copied unchanged.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7f) {
      // For example '\n' becomes "\x0a"; hex holds these four characters and the terminator.
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      std::snprintf(hex, sizeof hex, "\\u%04x", next);
      out += hex;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void write_log_line(FilterSettings& settings, std::string_view message) {
  if (!settings.log) return;
  std::string line = std::to_string(get_unix_seconds());
  line += ' ';
  line += escape_control_chars(message);
  line += '\n';
  (void)settings.log->append(line);
}

}  // namespace pellor
