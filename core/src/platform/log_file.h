// A file held open for appending lines, such as a program's log. Other
// processes may read, write, rename or delete it meanwhile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/file.h"

namespace pellor {

class LogFile {
 public:
  // Opens for appending, creating the file (mode 0644) when absent.
  [[nodiscard]] static Result<LogFile> open(const std::string& path);

  // Appends with one write call, no buffering of its own and no flush.
  [[nodiscard]] Status append(std::string_view text);

 private:
  explicit LogFile(std::unique_ptr<fs::File> file) : file_(std::move(file)) {}
  std::unique_ptr<fs::File> file_;
};

}  // namespace pellor
