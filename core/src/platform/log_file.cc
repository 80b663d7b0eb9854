#include "platform/log_file.h"

#include "platform/env.h"

namespace pellor {

Result<LogFile> LogFile::open(const std::string& path) {
  using fs::OpenOptions;
  PELLOR_TRY(file, Env::Default().open(path, {.access = OpenOptions::Access::Append,
                                              .create = OpenOptions::Create::OrCreate}));
  return LogFile(std::move(file));
}

Status LogFile::append(std::string_view text) {
  // One write, so a line from another appender never lands inside ours.
  PELLOR_TRY(n, file_->write_some(text));
  if (n != text.size()) return fail(ErrorKind::Other, "failed to write whole buffer");
  return {};
}

}  // namespace pellor
