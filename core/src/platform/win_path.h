// Path text rules of Windows, kept as pure functions so they are tested on every
// platform; the Windows platform layer and keepcap's queue paths use them.
#pragma once

#include <string>
#include <string_view>

namespace pellor::winpath {

// "\" and "/" both separate; "\" is the one inserted.
inline constexpr char kSeparator = '\\';
bool is_separator(char c);

// Length of the prefix that names a drive or share: "C:" (2), "\\server\share" or
// "//server/share", "\\?\C:" and other verbatim or device prefixes; 0 when none.
size_t prefix_length(std::string_view p);

// A drive letter, a colon and a separator; or two leading separators (a share, a
// device or a verbatim path).
bool is_absolute(std::string_view p);

// A prefix and separators only ("C:\", "\\server\share\", "\"), or a lone drive "C:".
bool is_bare_root(std::string_view p);

// a and b with one "\" between, none added when a is empty or already ends with a separator.
std::string join_path(std::string_view a, std::string_view b);

// The parent folder: "C:\a" -> "C:\", "C:\a\b" -> "C:\a", "a" -> ""; "" also for a
// path with no parent at all ("", "C:\", "\\server\share\").
std::string parent_path(std::string_view p);

// The last component, after the last separator (and after a drive prefix "C:").
std::string file_name(std::string_view p);

// `path` joined to `base` the way a path is pushed onto another: an absolute path
// stays as it is; a drive without a separator after it ("D:x") replaces `base`; a
// path that begins with a separator goes on the drive or share of `base`; anything
// else is appended below `base` with one separator. An empty `path` gives `base`
// followed by a separator.
std::string resolve_path(std::string_view base, std::string_view path);

// The form of an absolute path that the system's wide functions take at any
// length: "C:\a" as "\\?\C:\a", "\\server\share\a" as "\\?\UNC\server\share\a".
// That form is taken literally, so the usual rewriting is done here first: "/"
// becomes "\", repeated separators become one, "." components go and ".."
// takes away the one before it (never the drive or share), the last name loses
// its trailing dots and blanks and a name before a separator one trailing dot
// ("..." stays). Paths already verbatim or naming a device ("\\?\", "\\.\"),
// relative paths and "C:x" or "\x" are returned unchanged.
std::string long_path_form(std::string_view p);

// The names Windows keeps for devices, in any case and with any extension or
// blanks before it ("NUL", "nul.txt", "COM1 .log"): CON, PRN, AUX, NUL, COM1-9,
// LPT1-9 (also with a superscript 1, 2 or 3), CONIN$, CONOUT$.
bool is_reserved_device_name(std::string_view name);
// The first component of an absolute path that is such a name, "" when none; in
// the long form it would become a file that the usual tools cannot remove.
// Verbatim and device paths are taken as written ("").
std::string reserved_device_component(std::string_view p);

}  // namespace pellor::winpath
