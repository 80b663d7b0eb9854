#include "config.h"

#include "platform/fs.h"
#include "text.h"

namespace pellor {

ConfigMap parse_config_text(std::string_view text) {
  ConfigMap map;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim_white_space(line.substr(0, eq)));
    map[key] = std::string(trim_white_space(line.substr(eq + 1)));
  }
  return map;
}

Result<ConfigMap> load_config_map(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    auto text = fs::read_file(path);
    if (!text) {
      if (text.error().is_not_found()) continue;
      return fail(with_context(text.error(), path + ": "));
    }
    if (!is_valid_utf8(*text)) continue;
    return parse_config_text(*text);
  }
  return ConfigMap{};
}

std::string config_get_or(const ConfigMap& map, const std::string& key, std::string_view fallback) {
  auto it = map.find(key);
  return it == map.end() ? std::string(fallback) : it->second;
}

}  // namespace pellor
