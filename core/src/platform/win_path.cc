/*
 * Works on Windows path text only and never touches a file system. prefix_length finds the root,
 * whether a drive, a share or a verbatim or device prefix, and is_bare_root, parent_path,
 * file_name, resolve_path and reserved_device_component work on what follows it. long_path_form
 * rebuilds an absolute path component by component behind a verbatim root.
 * reserved_device_component checks the components of the same kind of path with
 * is_reserved_device_name.
 */
#include "platform/win_path.h"

namespace pellor::winpath {
namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_drive(std::string_view p) { return p.size() >= 2 && is_letter(p[0]) && p[1] == ':'; }

// End of the next component of p from `from`: the next separator or the end.
size_t component_end(std::string_view p, size_t from) {
  while (from < p.size() && !is_separator(p[from])) ++from;
  return from;
}

}  // namespace

bool is_separator(char c) { return c == '\\' || c == '/'; }

size_t prefix_length(std::string_view p) {
  if (has_drive(p)) return 2;
  if (p.size() < 2 || !is_separator(p[0]) || !is_separator(p[1])) return 0;
  // "\\?\..." and "\\.\...": verbatim and device paths.
  if (p.size() >= 3 && (p[2] == '?' || p[2] == '.') && (p.size() == 3 || is_separator(p[3]))) {
    // "\\?" or "\\?\" on its own is all prefix.
    if (p.size() <= 4) return p.size();
    std::string_view rest = p.substr(4);
    // "\\?\C:\x" has a prefix of 6, "\\?\C:".
    if (has_drive(rest)) return 6;
    // "\\?\UNC\server\share"
    if (p[2] == '?' && rest.size() >= 3 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
        (rest.size() == 3 || is_separator(rest[3]))) {
      // Position 8 is just past "\\?\UNC\", where the server name starts; the prefix ends with the
      // share.
      size_t server_end = component_end(p, 8);
      if (server_end >= p.size()) return p.size();
      return component_end(p, server_end + 1);
    }
    // Any other verbatim or device path takes its first name into the prefix: "\\.\pipe\x" gives
    // 8, "\\.\pipe".
    return component_end(p, 4);
  }
  // "\\server\share"
  size_t server_end = component_end(p, 2);
  if (server_end >= p.size()) return p.size();
  // For "\\srv\share\a" the server ends at 5 and the share at 11, so the prefix is "\\srv\share";
  // "\\srv" alone is all prefix.
  return component_end(p, server_end + 1);
}

bool is_absolute(std::string_view p) {
  // "C:x" is relative to the drive's current folder, so a drive counts only with a separator after
  // it; "\x" is not absolute either.
  if (has_drive(p)) return p.size() >= 3 && is_separator(p[2]);
  return p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]);
}

bool is_bare_root(std::string_view p) {
  if (p.empty()) return false;
  for (size_t i = prefix_length(p); i < p.size(); ++i)
    if (!is_separator(p[i])) return false;
  // "C:", "C:\" and "\" are bare roots; an empty path is not.
  return true;
}

std::string join_path(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && !is_separator(out.back())) out.push_back(kSeparator);
  out.append(b);
  return out;
}

std::string parent_path(std::string_view p) {
  if (is_bare_root(p)) return "";
  const size_t prefix = prefix_length(p);
  size_t end = p.size();
  while (end > prefix && is_separator(p[end - 1])) --end;
  // Back over the last component.
  while (end > prefix && !is_separator(p[end - 1])) --end;
  if (end == prefix) {
    // "C:x" -> "C:"; "x" -> "".
    return std::string(p.substr(0, prefix));
  }
  // Drop the separators before it, but keep the root's own ("C:\", "\").
  size_t keep = end;
  while (keep > prefix && is_separator(p[keep - 1])) --keep;
  // Only separators lay between the last component and the prefix, so the root keeps one: "C:\a"
  // gives "C:\" and "\\srv\share\a" gives "\\srv\share\".
  if (keep == prefix) return std::string(p.substr(0, prefix + 1));
  // "C:\a\\b" goes back over "b" and both separators, giving "C:\a".
  return std::string(p.substr(0, keep));
}

std::string file_name(std::string_view p) {
  const size_t prefix = prefix_length(p);
  size_t end = p.size();
  while (end > prefix && is_separator(p[end - 1])) --end;
  size_t start = end;
  while (start > prefix && !is_separator(p[start - 1])) --start;
  // "C:\a\" gives "a", "C:x" gives "x" and "C:\" gives "".
  return std::string(p.substr(start, end - start));
}

std::string resolve_path(std::string_view base, std::string_view path) {
  if (is_absolute(path)) return std::string(path);
  // Checked after is_absolute, so only a drive without a separator, such as "D:x", lands here and
  // replaces base.
  if (has_drive(path)) return std::string(path);
  // A base "\\srv\share\x" with path "\b" gives "\\srv\share\b".
  if (!path.empty() && is_separator(path[0])) return std::string(base.substr(0, prefix_length(base))) + std::string(path);
  return join_path(base, path);
}

std::string long_path_form(std::string_view p) {
  if (!is_absolute(p)) return std::string(p);
  if (p.size() >= 3 && (p[2] == '?' || p[2] == '.') && (p.size() == 3 || is_separator(p[3]))) return std::string(p);
  std::string out;
  size_t pos = 0;
  if (has_drive(p)) {
    out = "\\\\?\\";
    out.append(p.substr(0, 2));
    pos = 2;
  } else {
    // "\\server\share": the share is part of the root, as the drive is.
    const size_t server_end = component_end(p, 2);
    const size_t share_end = server_end >= p.size() ? p.size() : component_end(p, server_end + 1);
    out = "\\\\?\\UNC\\";
    out.append(p.substr(2, server_end - 2));
    if (server_end < p.size()) {
      out.push_back(kSeparator);
      out.append(p.substr(server_end + 1, share_end - server_end - 1));
    }
    pos = share_end;
  }
  // root marks where the drive or share ends in out; ".." never cuts below it.
  const size_t root = out.size();
  bool trailing = false;
  while (pos < p.size()) {
    while (pos < p.size() && is_separator(p[pos])) ++pos;
    const size_t end = component_end(p, pos);
    std::string_view name = p.substr(pos, end - pos);
    // Only the last round decides: an empty name at the end means p ended with a separator.
    trailing = end >= p.size() && name.empty();
    pos = end;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      const size_t cut = out.rfind(kSeparator);
      // "C:\a\b\.." drops "\b"; "C:\.." leaves out at "\\?\C:", so the drive stays.
      if (out.size() > root && cut != std::string::npos && cut >= root) out.resize(cut);
      continue;
    }
    // "C:\a..\b. ." becomes "\\?\C:\a.\b": the middle name loses one dot, the last its dots and
    // blanks.
    if (end >= p.size()) {
      // The last name loses all its trailing dots and blanks.
      while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    } else if (name.back() == '.' && name.find_first_not_of('.') != std::string_view::npos) {
      // One before a separator loses one trailing dot; "..." is a name of its own.
      name.remove_suffix(1);
    }
    // A last name of only dots or blanks disappears.
    if (name.empty()) continue;
    out.push_back(kSeparator);
    out.append(name);
  }
  // A drive's root is "C:\"; a folder named with a separator behind it keeps it.
  if (out.size() == root || trailing) out.push_back(kSeparator);
  return out;
}

bool is_reserved_device_name(std::string_view name) {
  // What comes before the first dot, blanks behind it ignored, in any case.
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // Only ASCII letters are raised, so the two-byte superscript digits pass unchanged.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  std::string base;
  for (char c : name) base.push_back(upper(c));
  // "COM1 .log" reaches here as "COM1" and "nul.txt" as "NUL".
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (base == device) return true;
  // COM and LPT need one digit after them: "COM", "COM0" and "COM10" are ordinary names.
  if (base.size() < 4 || (base.substr(0, 3) != "COM" && base.substr(0, 3) != "LPT")) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  // 1 to 9, and the superscript digits one, two and three.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

std::string reserved_device_component(std::string_view p) {
  if (!is_absolute(p)) return {};
  if (p.size() >= 3 && (p[2] == '?' || p[2] == '.') && (p.size() == 3 || is_separator(p[3]))) return {};
  size_t pos = prefix_length(p);
  // The share of a UNC path is in the prefix and is not checked; "C:\dir\nul.txt\x" gives
  // "nul.txt".
  while (pos < p.size()) {
    while (pos < p.size() && is_separator(p[pos])) ++pos;
    const size_t end = component_end(p, pos);
    const std::string_view name = p.substr(pos, end - pos);
    if (!name.empty() && is_reserved_device_name(name)) return std::string(name);
    pos = end;
  }
  return {};
}

}  // namespace pellor::winpath
