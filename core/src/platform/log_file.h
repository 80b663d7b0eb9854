// A file held open for appending lines, such as a program's log. Other
// processes may read, write, rename or delete it meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace pellor {

class LogFile {
 public:
  // Opens for appending, creating the file (mode 0644) when absent.
  [[nodiscard]] static Result<LogFile> open(const std::string& path);

  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Appends with one write call, no buffering of its own and no flush.
  [[nodiscard]] Status append(std::string_view text);

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pellor
