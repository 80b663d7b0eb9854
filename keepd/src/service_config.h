// The service configuration record and how it is built from the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "error.h"
#include "platform/target.h"

namespace pellor::keepd {

inline constexpr const char* kVersion = "1.0.0";

struct Config {
  std::string spool_dir;
  std::string archive_dir;
  std::string manifest_dir;
  std::string index_dir;
  std::string key_file;
  std::string token_file;
  std::string api_bind;
  std::string web_bind;
  std::string mail_settings_dir;
  std::string filter_name;
  std::string filter_exe;
  std::string tsa_url;
  std::uint64_t poll_interval_secs = 5;
  std::uint64_t verify_interval_secs = 3600;
  bool encrypt = false;
  // `encrypt` as written in the file (absent: no value), for texts that quote it.
  std::optional<std::string> encrypt_setting;
  // The configuration file read; empty when none was and every default applies.
  std::string config_file;
};

// Data root for defaults, with its trailing separator.
inline constexpr const char* kDataRoot =
    os::kWindows ? "C:\\ProgramData\\pellor-journal\\" : "/var/lib/pellor-journal/";
inline constexpr const char* kDefaultMailSettingsDir =
    os::kWindows ? "C:\\MailServer\\Settings" : "/var/mailserver/Settings";
inline constexpr const char* kDefaultFilterExe =
    os::kWindows ? "C:\\MailServer\\Helpers\\keepcap\\keepcap.exe" : "/var/mailserver/Helpers/keepcap/keepcap";

inline constexpr const char* kConfigVariable = "PELLOR_KEEPD_CFG";
inline constexpr const char* kSystemConfigFile = "/etc/pellor-journal/keepd.cfg";

// The value of PELLOR_KEEPD_CFG when it names a file (set, UTF-8, not blank).
std::optional<std::string> keepd_named_config();

// PELLOR_KEEPD_CFG (when set and not blank), keepd.cfg beside the executable,
// /etc/pellor-journal/keepd.cfg.
std::vector<std::string> keepd_config_candidates();

// The keys keepd reads; any other key in keepd.cfg gets a warning.
const std::vector<std::string_view>& keepd_config_keys();
// The yes/no keys, with what a value outside the known words means.
const std::vector<FlagKey>& keepd_config_flags();

Config build_config(const ConfigMap& map);

// Parent folder of `archive_path` joined with `name`; an archive path without
// a parent (empty or a bare root) gives the data root followed by `name`.
std::string default_sibling_path(const std::string& archive_path, const std::string& name);

// Whether a bind setting switches its server off (blank or exactly "off").
bool bind_is_off(const std::string& bind);

}  // namespace pellor::keepd
