/*
 * Turns a key = value configuration text into a map and collects warnings meant for the user.
 * load_config_file tries candidate paths in order, skips those that are missing or not UTF-8, and
 * hands the first readable one to parse_config_text. That function splits lines, drops blank lines
 * and # comments, and checks each assignment through warn_about_line. A key given twice keeps its
 * later value. The other functions read the map and tell which file, if any, was used.
 */
#include "config.h"

#include <algorithm>

#include "platform/fs.h"
#include "text.h"

namespace pellor {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Compared exactly, so "Yes" or "on" draws a flag warning.
constexpr std::string_view kFlagWords[] = {"1", "yes", "true", "0", "no", "false"};

// "U+200B", for a character that shows as nothing.
std::string code_point_label(char32_t cp) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string digits;
  // Pads to at least four digits and adds more as needed: 0x200B gives "U+200B", 0x1F600 gives
  // "U+1F600", 0 gives "U+0000".
  for (; cp != 0 || digits.size() < 4; cp >>= 4) digits.insert(digits.begin(), kHex[cp & 0xF]);
  return "U+" + digits;
}

// The invisible characters of a value, each named once, in order of appearance.
std::string invisible_characters(std::string_view value) {
  std::string out;
  std::vector<char32_t> seen;
  // next_code_point advances pos, so the loop has no step of its own.
  for (size_t pos = 0; pos < value.size();) {
    const char32_t cp = next_code_point(value, pos);
    if (!is_invisible_character(cp) || std::find(seen.begin(), seen.end(), cp) != seen.end()) continue;
    seen.push_back(cp);
    out += (out.empty() ? "" : ", ") + code_point_label(cp);
  }
  return out;
}

void warn_about_line(std::string_view key, std::string_view value, const std::vector<std::string_view>& known_keys,
                     const std::vector<FlagKey>& flags, const std::string& where, std::vector<std::string>& warnings) {
  // An empty known_keys list turns this check off. An unknown key gets only this warning, because
  // the return skips the other checks.
  if (!known_keys.empty() && std::find(known_keys.begin(), known_keys.end(), key) == known_keys.end()) {
    warnings.push_back(where + ": unknown key \"" + std::string(key) + "\" is ignored");
    return;
  }
  for (const FlagKey& flag : flags) {
    if (flag.key != key || std::find(std::begin(kFlagWords), std::end(kFlagWords), value) != std::end(kFlagWords))
      continue;
    warnings.push_back(where + ": " + std::string(key) + " = \"" + std::string(value) +
                       "\" is not one of 1, yes, true, 0, no, false (in small letters); it means " +
                       std::string(flag.unknown_means));
  }
  if (std::string invisible = invisible_characters(value); !invisible.empty())
    warnings.push_back(where + ": the value of " + std::string(key) + " holds invisible characters (" + invisible +
                       "); they are part of the value");
  // A value such as "x # note" is kept whole, comment included.
  if (value.find(" #") != std::string_view::npos || value.find("\t#") != std::string_view::npos)
    warnings.push_back(where + ": the value of " + std::string(key) +
                       " holds \" #\"; it is taken whole (a comment needs a line of its own)");
  if (value.find_first_of("\"'") != std::string_view::npos)
    warnings.push_back(where + ": the value of " + std::string(key) + " holds quotes; they are part of the value");
}

}  // namespace

ConfigMap parse_config_text(std::string_view text, const std::vector<std::string_view>& known_keys,
                            std::vector<std::string>* warnings, std::string_view origin,
                            const std::vector<FlagKey>& flags) {
  ConfigMap map;
  // try_emplace leaves an existing entry alone, so the line reported is always the key's first.
  std::unordered_map<std::string, size_t> first_line;  // of each key, for a key given again
  // Editors on Windows write one; it is not part of the first key.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  size_t pos = 0;
  size_t number = 0;
  while (pos < text.size()) {
    // Blank and comment lines are counted too, so the numbers match the lines an editor shows.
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
    // Only the first '=' splits, so "a = b=c" gives key "a" and value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      if (warnings) warnings->push_back(where + ": no \"=\" in \"" + std::string(line) + "\"; the line is ignored");
      continue;
    }
    std::string key(trim_white_space(line.substr(0, eq)));
    std::string value(trim_white_space(line.substr(eq + 1)));
    // Without a warnings vector, no checks run; the parsed map is the same either way.
    if (warnings) {
      warn_about_line(key, value, known_keys, flags, where, *warnings);
      if (auto [at, fresh] = first_line.try_emplace(key, number); !fresh)
        warnings->push_back(where + ": " + key + " is given again (first at line " + std::to_string(at->second) +
                            "); this later value is used");
    }
    map[key] = std::move(value);
  }
  return map;
}

Result<ConfigFile> load_config_file(const std::vector<std::string>& candidates,
                                    const std::vector<std::string_view>& known_keys,
                                    const std::vector<FlagKey>& flags) {
  ConfigFile out;
  for (const auto& path : candidates) {
    auto text = fs::read_file(path);
    if (!text) {
      // A missing candidate passes to the next; any other read error ends the search and is
      // returned with its path.
      if (text.error().is_not_found()) continue;
      return fail(with_path(text.error(), path));
    }
    if (!is_valid_utf8(*text)) {
      out.warnings.push_back("configuration " + path + " passed over: it is not UTF-8 text");
      continue;
    }
    out.map = parse_config_text(*text, known_keys, &out.warnings, "configuration " + path, flags);
    out.path = path;
    return out;
  }
  // When no candidate is usable, the map and path are empty, and any non-UTF-8 warnings are kept.
  return out;
}

Result<ConfigMap> load_config_map(const std::vector<std::string>& candidates) {
  // With no known keys and no flags, only the generic checks run, and their warnings are dropped
  // here.
  auto file = load_config_file(candidates, {});
  if (!file) return fail(file.error());
  return std::move(file->map);
}

void warn_if_named_file_missing(ConfigFile& file, std::string_view variable, const std::optional<std::string>& named) {
  // No warning when no name was given, when the loaded file is the named one, or when the named
  // file exists.
  if (!named || file.path == *named || fs::name_exists(*named)) return;
  // Put first so it comes before the warnings from parsing.
  file.warnings.insert(file.warnings.begin(), std::string(variable) + " names " + *named +
                                                  ", which does not exist; using " +
                                                  (file.path.empty() ? std::string("the defaults") : file.path));
}

std::string config_get_or(const ConfigMap& map, const std::string& key, std::string_view fallback) {
  auto it = map.find(key);
  return it == map.end() ? std::string(fallback) : it->second;
}

// An empty path means no file was loaded.
std::string config_file_label(const std::string& path) { return path.empty() ? "none: defaults" : path; }

}  // namespace pellor
