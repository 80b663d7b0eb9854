// Files of LF-ended lines that only ever grow by appends.
#pragma once

#include <string>

#include "error.h"

namespace pellor::fs {

// Cuts off a last line that lacks its LF, as a writer killed inside an append leaves it,
// so that the next appended line starts a line of its own. A missing or empty file, or
// one that ends with LF, is left as it is; a link or anything but a regular
// file is refused (Env::open_own). The caller keeps other appenders out.
[[nodiscard]] Status drop_unterminated_last_line(const std::string& path);

}  // namespace pellor::fs
