// Path text on Windows: the pure rules of win_path.h.
#include "platform/fs.h"
#include "platform/win_path.h"

namespace pellor::fs {

// Each of these forwards to winpath unchanged, so both "\" and "/" count as separators here.
bool is_separator(char c) { return winpath::is_separator(c); }
std::string join_path(std::string_view a, std::string_view b) { return winpath::join_path(a, b); }
std::string parent_path(std::string_view p) { return winpath::parent_path(p); }
std::string file_name(std::string_view p) { return winpath::file_name(p); }
bool is_absolute(std::string_view p) { return winpath::is_absolute(p); }
bool is_bare_root(std::string_view p) { return winpath::is_bare_root(p); }
// Base "C:\a" with path "\b" resolves on the drive of base to "C:\b", while "D:x" is returned as
// it is.
std::string resolve_path(std::string_view base, std::string_view path) { return winpath::resolve_path(base, path); }

}  // namespace pellor::fs
