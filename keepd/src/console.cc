#include "console.h"

#include "dates.h"
#include "platform/os.h"

namespace pellor::keepd {

void Console::out(std::string_view text) {
  if (capture_) {
    out_.append(text);
  } else if (!os::write_stdout(text)) {
    // A reader that went away is no news; any other failure is named once, or the
    // command would end with status 1 and not a word why.
    const Error e = os::last_os_error();
    if (!failed_out_ && !os::is_closed_pipe(e))
      (void)os::write_stderr("keepd: cannot write to standard output: " + e.text + "\n");
    failed_out_ = true;
    failed_ = true;
  }
}

void Console::err(std::string_view text) {
  if (capture_) {
    err_.append(text);
  } else if (!os::write_stderr(text)) {
    failed_ = true;
  }
}

std::string event_line(std::string_view message) {
  std::string line = std::to_string(get_unix_seconds());
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  return line;
}

}  // namespace pellor::keepd
