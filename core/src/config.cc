#include "config.h"

#include <algorithm>

#include "platform/fs.h"
#include "text.h"

namespace pellor {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void warn_about_line(std::string_view key, std::string_view value, const std::vector<std::string_view>& known_keys,
                     const std::string& where, std::vector<std::string>& warnings) {
  if (!known_keys.empty() && std::find(known_keys.begin(), known_keys.end(), key) == known_keys.end()) {
    warnings.push_back(where + ": unknown key \"" + std::string(key) + "\" is ignored");
    return;
  }
  if (value.find(" #") != std::string_view::npos || value.find("\t#") != std::string_view::npos)
    warnings.push_back(where + ": the value of " + std::string(key) +
                       " holds \" #\"; it is taken whole (a comment needs a line of its own)");
  if (value.find_first_of("\"'") != std::string_view::npos)
    warnings.push_back(where + ": the value of " + std::string(key) + " holds quotes; they are part of the value");
}

}  // namespace

ConfigMap parse_config_text(std::string_view text, const std::vector<std::string_view>& known_keys,
                            std::vector<std::string>* warnings, std::string_view origin) {
  ConfigMap map;
  // Editors on Windows write one; it is not part of the first key.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  size_t pos = 0;
  size_t number = 0;
  while (pos < text.size()) {
    ++number;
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
    const std::string where = std::string(origin) + " line " + std::to_string(number);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      if (warnings) warnings->push_back(where + ": no \"=\" in \"" + std::string(line) + "\"; the line is ignored");
      continue;
    }
    std::string key(trim_white_space(line.substr(0, eq)));
    std::string value(trim_white_space(line.substr(eq + 1)));
    if (warnings) warn_about_line(key, value, known_keys, where, *warnings);
    map[key] = std::move(value);
  }
  return map;
}

Result<ConfigFile> load_config_file(const std::vector<std::string>& candidates,
                                    const std::vector<std::string_view>& known_keys) {
  ConfigFile out;
  for (const auto& path : candidates) {
    auto text = fs::read_file(path);
    if (!text) {
      if (text.error().is_not_found()) continue;
      return fail(with_path(text.error(), path));
    }
    if (!is_valid_utf8(*text)) {
      out.warnings.push_back("configuration " + path + " passed over: it is not UTF-8 text");
      continue;
    }
    out.map = parse_config_text(*text, known_keys, &out.warnings, "configuration " + path);
    out.path = path;
    return out;
  }
  return out;
}

Result<ConfigMap> load_config_map(const std::vector<std::string>& candidates) {
  auto file = load_config_file(candidates, {});
  if (!file) return fail(file.error());
  return std::move(file->map);
}

std::string config_get_or(const ConfigMap& map, const std::string& key, std::string_view fallback) {
  auto it = map.find(key);
  return it == map.end() ? std::string(fallback) : it->second;
}

std::string config_file_label(const std::string& path) { return path.empty() ? "none: defaults" : path; }

}  // namespace pellor
