// The extension rule that decides which folder entries are objects, spool
// records or manifests.
#pragma once

#include <optional>
#include <string_view>

namespace pellor {

// The text after the last dot of a file name. A name whose last dot is its
// first character (".m", ".spool") and the name ".." have none.
inline std::optional<std::string_view> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The name before that last dot, when the name has an extension.
inline std::optional<std::string_view> file_stem(std::string_view name) {
  if (!file_extension(name)) return std::nullopt;
  return name.substr(0, name.rfind('.'));
}

// Case-sensitive: "X.M" is not an "m" file.
inline bool has_extension(std::string_view name, std::string_view ext) {
  auto e = file_extension(name);
  return e && *e == ext;
}

}  // namespace pellor
