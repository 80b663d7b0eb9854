/*
 * Trims a line-file back to its last LF by reading backwards through it in fixed-size windows.
 */
#include "platform/line_file.h"

#include "platform/env.h"

namespace pellor::fs {

Status drop_unterminated_last_line(const std::string& path) {
  auto opened = Env::Default().open_own(path, {.access = OpenOptions::Access::ReadWrite});
  if (!opened) {
    if (opened.error().is_not_found()) return {};
    return fail(opened.error());
  }
  File& file = **opened;
  PELLOR_TRY(size, file.size());
  if (size == 0) return {};
  char buf[65536];
  std::uint64_t end = size;
  // Only the final byte is read first, so the usual case of a file that already ends with LF costs
  // one read.
  PELLOR_TRY(last, file.read_at(end - 1, buf, 1));
  if (last == 1 && buf[0] == '\n') return {};
  // Walk back to the last LF; everything after it is the cut line.
  std::uint64_t keep = 0;
  while (end > 0) {
    // Windows of at most 64 KiB, back to front: for a 100000-byte file the first covers bytes
    // 34464 to 100000, the next 0 to 34464.
    std::uint64_t start = end > sizeof buf ? end - sizeof buf : 0;
    PELLOR_TRY(got, file.read_at(start, buf, static_cast<size_t>(end - start)));
    bool found = false;
    for (size_t i = got; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        keep = start + i;
        found = true;
        break;
      }
    }
    if (found) break;
    end = start;
  }
  // With no LF anywhere `keep` stays 0, so the whole file is one cut line and is truncated to
  // empty.
  return file.truncate(keep);
}

}  // namespace pellor::fs
