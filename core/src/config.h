// The key = value configuration file that both programs read.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"

namespace pellor {

using ConfigMap = std::unordered_map<std::string, std::string>;

// The settings of the first candidate that exists and reads as UTF-8 text (one
// that does not is passed over, as a missing one is); later candidates are
// never merged in, and none gives the empty map. A candidate that exists but
// cannot be read (an I/O error, no permission, a folder) is an error, never
// skipped: the next candidate or the defaults would point the program at other
// folders. Error text: "<path>: <error>"; the program says what file it was.
[[nodiscard]] Result<ConfigMap> load_config_map(const std::vector<std::string>& candidates);

// Parses configuration text (already known to be UTF-8).
ConfigMap parse_config_text(std::string_view text);

// The value stored under exactly `key` (also when empty), else `fallback`.
std::string config_get_or(const ConfigMap& map, const std::string& key, std::string_view fallback);

}  // namespace pellor
