#include "filter_settings.h"

#include "dates.h"
#include "platform/fs.h"
#include "text.h"

namespace pellor {

std::vector<std::string> filter_config_candidates(const std::string& program_dir,
                                                  const std::optional<std::string>& env_value) {
  std::vector<std::string> out;
  if (env_value && is_valid_utf8(*env_value) && !is_blank(*env_value)) out.push_back(*env_value);
  out.push_back(fs::join_path(program_dir, "keepcap.cfg"));
  out.push_back("/etc/pellor-journal/keepcap.cfg");
  return out;
}

bool parse_fail_closed(std::string_view value) {
  return !(value == "false" || value == "no" || value == "0");
}

FilterSettings load_filter_settings(const std::string& program_dir,
                                    const std::optional<std::string>& env_value) {
  const ConfigMap config = load_config_map(filter_config_candidates(program_dir, env_value));
  FilterSettings s;
  s.spool_dir = config_get_or(config, "spool_dir", kDefaultSpoolDir);
  s.base_dir = config_get_or(config, "base_dir", kDefaultBaseDir);
  if (auto log = LogFile::open(fs::join_path(program_dir, "keepcap.log"))) s.log.emplace(std::move(*log));
  s.fail_closed = parse_fail_closed(config_get_or(config, "fail_closed", "true"));
  s.case_id = config_get_or(config, "case_id", "");
  return s;
}

void write_log_line(FilterSettings& settings, std::string_view message) {
  if (!settings.log) return;
  std::string line = std::to_string(get_unix_seconds());
  line += ' ';
  line += message;
  line += '\n';
  (void)settings.log->append(line);
}

}  // namespace pellor
