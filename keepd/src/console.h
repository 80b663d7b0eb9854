// Where a command's output goes: the process's standard streams, or strings in tests.
#pragma once

#include <string>
#include <string_view>

namespace pellor::keepd {

class Console {
 public:
  // Writes to standard output / error of the process.
  Console() = default;
  // Captures into strings instead (tests).
  static Console capture() {
    Console c;
    c.capture_ = true;
    return c;
  }

  void out(std::string_view text);
  void err(std::string_view text);
  // Whether a write to a real stream failed (closed or broken pipe).
  bool failed() const { return failed_; }

  const std::string& captured_out() const { return out_; }
  const std::string& captured_err() const { return err_; }

 private:
  bool capture_ = false;
  bool failed_ = false;
  bool failed_out_ = false;
  std::string out_;
  std::string err_;
};

// "<unix seconds> <message>\n"
std::string event_line(std::string_view message);

}  // namespace pellor::keepd
