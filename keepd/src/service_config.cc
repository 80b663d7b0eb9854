/*
 * Works out where keepd looks for its configuration file and turns the parsed key/value map into a
 * Config. keepd_config_candidates lists paths in the order they are tried: the environment
 * variable, keepd.cfg beside the executable, then the system file. build_config gives each field
 * its configured value or a default. The index, key and token defaults are derived from
 * archive_dir, so that field is settled first.
 */
#include "service_config.h"

#include "platform/fs.h"
#include "platform/os.h"
#include "text.h"

namespace pellor::keepd {

std::optional<std::string> keepd_named_config() {
  auto env = os::get_env(kConfigVariable);
  // An unset, blank or non-UTF-8 value counts as no named file, and the search moves on to the
  // other candidates.
  if (env && is_valid_utf8(*env) && !is_blank(*env)) return env;
  return std::nullopt;
}

std::vector<std::string> keepd_config_candidates() {
  std::vector<std::string> out;
  if (auto named = keepd_named_config()) out.push_back(std::move(*named));
  // The current folder stands in when the executable's path is unknown or has no parent.
  std::string folder = ".";
  if (auto exe = os::executable_path()) {
    std::string parent = fs::parent_path(*exe);
    if (!parent.empty()) folder = parent;
  }
  out.push_back(fs::join_path(folder, "keepd.cfg"));
  out.push_back(kSystemConfigFile);
  return out;
}

const std::vector<std::string_view>& keepd_config_keys() {
  static const std::vector<std::string_view> keys = {
      "spool_dir",   "archive_dir",       "manifest_dir", "index_dir",   "key_file",
      "token_file",  "api_bind",          "web_bind",     "mail_settings_dir", "filter_name",
      "filter_exe",  "tsa_url",           "poll_interval_secs", "verify_interval_secs", "encrypt"};
  return keys;
}

std::string default_sibling_path(const std::string& archive_path, const std::string& name) {
  // For example, archive_dir "/srv/mail/archive" gives "/srv/mail/index", while an empty
  // archive_dir or a bare root gives kDataRoot followed by "index".
  if (archive_path.empty() || fs::is_bare_root(archive_path)) return std::string(kDataRoot) + name;
  return fs::join_path(fs::parent_path(archive_path), name);
}

bool bind_is_off(const std::string& bind) { return is_blank(bind) || bind == "off"; }

namespace {

std::uint64_t seconds_or(const ConfigMap& map, const std::string& key, std::uint64_t fallback) {
  auto it = map.find(key);
  std::uint64_t v = 0;
  // A missing key or a value that parse_u64 rejects gives the fallback; a parsed zero is kept as
  // zero.
  if (it == map.end() || !parse_u64(it->second, v)) return fallback;
  return v;
}

}  // namespace

const std::vector<FlagKey>& keepd_config_flags() {
  static const std::vector<FlagKey> flags = {{"encrypt", "false (encryption off)"}};
  return flags;
}

Config build_config(const ConfigMap& map) {
  Config c;
  c.archive_dir = config_get_or(map, "archive_dir", std::string(kDataRoot) + "archive");
  c.spool_dir = config_get_or(map, "spool_dir", std::string(kDataRoot) + "spool");
  c.manifest_dir = config_get_or(map, "manifest_dir", std::string(kDataRoot) + "integrity");
  // This reads the archive_dir resolved just above, so moving the archive also moves the default
  // index, keys and token locations beside it.
  c.index_dir = config_get_or(map, "index_dir", default_sibling_path(c.archive_dir, "index"));
  std::string keys = default_sibling_path(c.archive_dir, "keys");
  c.key_file = config_get_or(map, "key_file", fs::join_path(keys, "archive.key"));
  c.token_file = config_get_or(map, "token_file", fs::join_path(keys, "api-tokens.tsv"));
  c.api_bind = config_get_or(map, "api_bind", "127.0.0.1:9086");
  c.web_bind = config_get_or(map, "web_bind", "127.0.0.1:9087");
  c.mail_settings_dir = config_get_or(map, "mail_settings_dir", kDefaultMailSettingsDir);
  c.filter_name = config_get_or(map, "filter_name", "pellor-journal");
  c.filter_exe = config_get_or(map, "filter_exe", kDefaultFilterExe);
  c.tsa_url = config_get_or(map, "tsa_url", "");
  c.poll_interval_secs = seconds_or(map, "poll_interval_secs", 5);
  c.verify_interval_secs = seconds_or(map, "verify_interval_secs", 3600);
  std::string enc = config_get_or(map, "encrypt", "");
  // Only the exact words "1", "yes" and "true" switch encryption on; any other text, or no key,
  // leaves it off.
  c.encrypt = enc == "1" || enc == "yes" || enc == "true";
  // The value is recorded whenever the key is present, even when it is empty, so that quoting
  // texts can tell "written" apart from "absent".
  if (map.contains("encrypt")) c.encrypt_setting = enc;
  return c;
}

}  // namespace pellor::keepd
