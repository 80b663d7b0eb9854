#include "platform/fs.h"

namespace pellor::fs {

bool is_bare_root(std::string_view p) { return !p.empty() && p.find_first_not_of('/') == std::string_view::npos; }

std::string resolve_path(std::string_view base, std::string_view path) {
  // Only "/" separates and there are no drive letters.
  if (is_absolute(path)) return std::string(path);
  return join_path(base, path);
}

}  // namespace pellor::fs
