// keepcap: the mail server's external filter that journals every message.
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "filter_protocol.h"
#include "filter_settings.h"
#include "platform/fs.h"
#include "platform/os.h"

namespace pellor {
namespace {

int print_version() {
  if (os::write_stdout("keepcap " + std::string(kKeepcapVersion) + "\n")) return 0;
  const Error e = os::last_os_error();
  (void)os::write_stderr("failed printing to stdout: " + e.text + "\n");
  return 1;
}

std::string program_dir() {
  const auto exe = os::executable_path();
  if (!exe) return ".";
  std::string dir = fs::parent_path(*exe);
  return dir.empty() ? "." : dir;
}

int run_filter(int argc, char** argv) {
  os::ignore_broken_pipe();
  const std::vector<std::string> args = os::command_line_arguments(argc, argv);
  if (args.size() >= 2 && args[1] == "version") return print_version();
  // The mail server does not read the filter's standard error.
  os::redirect_stderr_to_null();

  FilterSettings settings = load_filter_settings(program_dir(), os::get_env("PELLOR_KEEPCAP_CFG"));
  write_log_line(settings, "keepcap " + std::string(kKeepcapVersion) + " started; spool=" + settings.spool_dir +
                               ", fail_closed=" + (settings.fail_closed ? "true" : "false"));

  // Shared, so the reader thread may outlive the loop: the process ends
  // without waiting for a read that may never return.
  auto queue = std::make_shared<RequestQueue>();
  try {
    std::thread([queue] {
      os::StdinLineReader reader;
      read_request_lines([&reader] { return reader.next(); }, *queue);
    }).detach();
  } catch (const std::system_error&) {
    return 1;
  }

  std::atomic<std::uint64_t> spool_file_counter{0};
  ProtocolIo io{[](std::string_view text) { return os::write_stdout(text); }};
  serve_filter_protocol(settings, *queue, io, spool_file_counter);
  return 0;
}

}  // namespace
}  // namespace pellor

int main(int argc, char** argv) { return pellor::run_filter(argc, argv); }
