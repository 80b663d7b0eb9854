// keepcap: the mail server's external filter that journals every message.
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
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

int print(std::string_view text) {
  if (os::write_stdout(text)) return 0;
  const Error e = os::last_os_error();
  (void)os::write_stderr("failed printing to stdout: " + e.text + "\n");
  return 1;
}

int print_version() { return print("keepcap " + std::string(kKeepcapVersion) + "\n"); }

std::string program_dir() {
  const auto exe = os::executable_path();
  if (!exe) return ".";
  std::string dir = fs::parent_path(*exe);
  return dir.empty() ? "." : dir;
}

// Answered without starting the filter or touching its log.
int print_usage() {
  std::string text =
      "usage: keepcap [version | --help]\n"
      "  keepcap is started by the mail server as its external filter: requests on standard input,\n"
      "  replies on standard output, events in keepcap.log beside the program\n"
      "configuration: the first of these files that exists is read (none: every default applies)\n";
  for (const std::string& path : filter_config_candidates(program_dir(), os::get_env("PELLOR_KEEPCAP_CFG")))
    text += "  " + path + "\n";
  text += "variables:\n  PELLOR_KEEPCAP_CFG  the configuration file to read before the others\n";
  return print(text);
}

int run_filter(int argc, char** argv) {
  // Before any file is opened: a closed descriptor 0, 1 or 2 must not be
  // taken by the settings or the log, or replies would go into a file.
  os::fill_closed_standard_descriptors();
  os::ignore_broken_pipe();
  const std::vector<std::string> args = os::command_line_arguments(argc, argv);
  if (args.size() >= 2 && args[1] == "version") return print_version();
  if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h" || args[1] == "help")) return print_usage();
  // The mail server does not read the filter's standard error.
  os::redirect_stderr_to_null();

  FilterSettings settings = load_filter_settings(program_dir(), os::get_env("PELLOR_KEEPCAP_CFG"));
  write_log_line(settings, "keepcap " + std::string(kKeepcapVersion) + " started; spool=" + settings.spool_dir +
                               ", fail_closed=" + (settings.fail_closed ? "true" : "false") +
                               ", config=" + config_file_label(settings.config_file));
  for (const std::string& warning : settings.warnings) write_log_line(settings, "warning: " + warning);
  if (!settings.unavailable.empty()) write_log_line(settings, settings.unavailable + std::string(kJournalingUnavailable));

  // Shared, so the reader thread may outlive the loop: the process ends
  // without waiting for a read that may never return.
  auto queue = std::make_shared<RequestQueue>();
  std::thread reader_thread;
  try {
    reader_thread = std::thread([queue] {
      try {
        os::StdinLineReader reader(kMaxRequestLine);
        read_request_lines(
            [&reader]() -> std::optional<RequestLine> {
              auto text = reader.next();
              if (!text) return std::nullopt;
              return RequestLine{std::move(*text), reader.cut()};
            },
            *queue);
      } catch (const std::bad_alloc&) {
        // No room for the reader's buffer: end as at the end of input.
        queue->close();
      }
    });
  } catch (const std::system_error&) {
    return 1;
  }

  SpoolState spool;
  ProtocolIo io{[](std::string_view text) { return os::write_stdout(text); }};
  serve_filter_protocol(settings, *queue, io, spool);
  // At the end of the input the reader is done and is let finish: a thread
  // still ending while the process exits is cut off by the system (under Wine
  // in about one exit of five). A reader still waiting for input is left.
  if (queue->wait_closed(std::chrono::milliseconds(500))) reader_thread.join();
  else reader_thread.detach();
  return 0;
}

}  // namespace
}  // namespace pellor

int main(int argc, char** argv) { return pellor::run_filter(argc, argv); }
