// The key = value configuration file that both programs read.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace pellor {

using ConfigMap = std::unordered_map<std::string, std::string>;

// Parses the first candidate that reads as UTF-8 text; later candidates are
// never merged in. No readable candidate gives the empty map. Never fails.
ConfigMap load_config_map(const std::vector<std::string>& candidates);

// Parses configuration text (already known to be UTF-8).
ConfigMap parse_config_text(std::string_view text);

// The value stored under exactly `key` (also when empty), else `fallback`.
std::string config_get_or(const ConfigMap& map, const std::string& key, std::string_view fallback);

}  // namespace pellor
