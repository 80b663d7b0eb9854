/*
 * Text-only POSIX path helpers: only '/' separates, and nothing touches the disk.
 */
#include "platform/fs.h"

namespace pellor::fs {

bool is_separator(char c) { return c == '/'; }

std::string join_path(std::string_view a, std::string_view b) {
  std::string out(a);
  // Example: ("a", "b") and ("a/", "b") both give "a/b", and an empty a gives b unchanged.
  if (!out.empty() && !is_separator(out.back())) out.push_back(kSeparator);
  out.append(b);
  return out;
}

// Examples: "a/b/" and "a//b" give "a", "/x" gives "/", and "x", "/" and "//" give "".
std::string parent_path(std::string_view p) {
  // Trailing separators do not make a component.
  size_t end = p.size();
  while (end > 1 && is_separator(p[end - 1])) --end;
  std::string_view trimmed = p.substr(0, end);
  size_t pos = trimmed.find_last_of('/');
  if (pos == std::string_view::npos) return "";
  if (trimmed == "/") return "";
  // Keep a root as parent of "/x": "/".
  size_t keep = pos;
  while (keep > 0 && is_separator(trimmed[keep - 1])) --keep;
  if (keep == 0) return "/";
  return std::string(trimmed.substr(0, keep));
}

std::string file_name(std::string_view p) {
  size_t end = p.size();
  while (end > 0 && is_separator(p[end - 1])) --end;
  std::string_view trimmed = p.substr(0, end);
  size_t pos = trimmed.find_last_of('/');
  // Trailing separators are ignored: "a/b/" gives "b" and "/" gives "".
  return std::string(pos == std::string_view::npos ? trimmed : trimmed.substr(pos + 1));
}

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// True for "/", "//" and any longer run of slashes.
bool is_bare_root(std::string_view p) { return !p.empty() && p.find_first_not_of('/') == std::string_view::npos; }

std::string resolve_path(std::string_view base, std::string_view path) {
  // Only "/" separates and there are no drive letters.
  if (is_absolute(path)) return std::string(path);
  return join_path(base, path);
}

}  // namespace pellor::fs
