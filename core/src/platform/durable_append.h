// Appending a line that must survive a power cut before the caller goes on,
// such as an audit line that has to be on disk before what it records happens.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace pellor::fs {

// Opens for appending (creating the file, mode 0644, when absent), writes `data`
// with one write call, flushes the file to disk and, when the file was created
// here, its folder too. The file is closed in every case.
[[nodiscard]] Status append_file_durable(const std::string& path, std::string_view data);

}  // namespace pellor::fs
