// The key = value configuration file that both programs read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"

namespace pellor {

using ConfigMap = std::unordered_map<std::string, std::string>;

// What was read and what the operator should be told about it.
struct ConfigFile {
  ConfigMap map;
  std::string path;                   // the file read; empty: none, all defaults
  std::vector<std::string> warnings;  // one line each, without a line end
};

// A yes/no key and what a value outside "1", "yes", "true", "0", "no", "false"
// means to the program that reads it, for the warning.
struct FlagKey {
  std::string_view key;
  std::string_view unknown_means;  // e.g. "false (encryption off)"
};

// The settings of the first candidate that exists and reads as UTF-8 text (one
// that does not is passed over, as a missing one is, with a warning); later
// candidates are never merged in, and none gives the empty map. A candidate
// that exists but cannot be read (an I/O error, no permission, a folder) is an
// error, never skipped: the next candidate or the defaults would point the
// program at other folders. Error text: "<path>: <error>". Lines that are
// skipped or taken in a way the writer may not have meant (an unknown key, no
// "=", a value holding " #", quotes or an invisible character, a key given
// again, a yes/no key with another value) are kept as they always were and
// named in `warnings`; an empty `known_keys` warns of no key.
[[nodiscard]] Result<ConfigFile> load_config_file(const std::vector<std::string>& candidates,
                                                  const std::vector<std::string_view>& known_keys,
                                                  const std::vector<FlagKey>& flags = {});
[[nodiscard]] Result<ConfigMap> load_config_map(const std::vector<std::string>& candidates);

// Parses configuration text (already known to be UTF-8); a leading UTF-8
// byte-order mark is skipped. Warnings name lines as "<origin> line N".
ConfigMap parse_config_text(std::string_view text, const std::vector<std::string_view>& known_keys = {},
                            std::vector<std::string>* warnings = nullptr, std::string_view origin = {},
                            const std::vector<FlagKey>& flags = {});

// A file named by `variable` (its value `named`, as taken for the first
// candidate) that is not there gets the first warning: the settings then come
// from another file or the defaults, which the operator did not ask for.
void warn_if_named_file_missing(ConfigFile& file, std::string_view variable, const std::optional<std::string>& named);

// The value stored under exactly `key` (also when empty), else `fallback`.
std::string config_get_or(const ConfigMap& map, const std::string& key, std::string_view fallback);

// "<path>", or "none: defaults" when no file was read.
std::string config_file_label(const std::string& path);

}  // namespace pellor
