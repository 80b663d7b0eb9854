#include "capture.h"

#include <cstdio>

#include "dates.h"
#include "platform/fs.h"
#include "platform/os.h"

namespace pellor {

std::string resolve_queue_path(std::string_view base_dir, std::string_view path) {
  // An empty path gives base_dir with a separator behind it.
  return fs::resolve_path(base_dir, path);
}

std::string build_spool_record(const Envelope& envelope, std::string_view queue_bytes,
                               std::string_view case_id, std::uint64_t captured_unix_seconds) {
  const std::string_view message =
      envelope.body_offset <= queue_bytes.size() ? queue_bytes.substr(envelope.body_offset) : std::string_view();
  std::string to;
  for (const auto& r : envelope.recipients) {
    if (!to.empty()) to += ", ";
    to += r;
  }
  std::string out;
  out.reserve(message.size() + 256 + to.size() + case_id.size() +
              (envelope.sender ? envelope.sender->size() : 0));
  out += "X-Journal-Envelope-From: ";
  out += envelope.sender ? std::string_view(*envelope.sender) : std::string_view("<>");
  out += "\r\nX-Journal-Envelope-To: ";
  out += to;
  out += "\r\nX-Journal-Recipient-Count: ";
  out += std::to_string(envelope.recipients.size());
  out += "\r\n";
  if (!case_id.empty()) {
    out += "X-Journal-Case: ";
    out += case_id;
    out += "\r\n";
  }
  out += "X-Journal-Captured: ";
  out += std::to_string(captured_unix_seconds);
  out += "\r\n";
  out += message;
  return out;
}

std::string spool_file_name(std::uint64_t unix_nanos, std::uint32_t pid, std::uint64_t counter) {
  // The name's time field is 128 bits wide; the clock's nanoseconds fit the low half.
  char hex[33];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", 0ull, static_cast<unsigned long long>(unix_nanos));
  return std::string(hex) + "-" + std::to_string(pid) + "-" + std::to_string(counter) + ".spool";
}

Status write_spool_file(const std::string& spool_dir, std::string_view record,
                        std::atomic<std::uint64_t>& counter) {
  if (auto s = fs::create_dirs(spool_dir); !s) return s;
  const std::uint64_t nanos = os::unix_time_nanos();
  const std::uint64_t n = counter.fetch_add(1);
  const std::string path = fs::join_path(spool_dir, spool_file_name(nanos, os::process_id(), n));
  return fs::write_file_atomic(path, path + ".tmp", record);
}

CaptureResult capture_message(const FilterSettings& settings, std::string_view path,
                              std::atomic<std::uint64_t>& counter) {
  const std::string resolved = resolve_queue_path(settings.base_dir, path);
  auto bytes = fs::read_file(resolved);
  if (!bytes) return {false, "read " + resolved + ": " + bytes.error().text};
  const Envelope envelope = parse_envelope(*bytes);
  if (envelope.recipients.empty()) return {false, "no envelope recipients parsed"};
  const std::string record = build_spool_record(envelope, *bytes, settings.case_id, get_unix_seconds());
  if (auto s = write_spool_file(settings.spool_dir, record, counter); !s)
    return {false, "spool write: " + s.error().text};
  return {true, "spooled (" + std::to_string(envelope.recipients.size()) + " rcpt incl. bcc)"};
}

}  // namespace pellor
