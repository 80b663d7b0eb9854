// One FILE request's work: read the queue file, take its envelope and write
// the message with its provenance lines into the spool folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "envelope.h"
#include "error.h"
#include "filter_settings.h"

namespace pellor {

struct CaptureResult {
  bool ok = false;
  std::string text;  // one line: "spooled (…)" or the reason of the failure

  bool operator==(const CaptureResult&) const = default;
};

// The queue file path as the request names it, read below `base_dir` unless
// absolute. An empty path names `base_dir` itself.
std::string resolve_queue_path(std::string_view base_dir, std::string_view path);

// The X-Journal-* provenance lines followed by the message behind the envelope.
std::string build_spool_record(const Envelope& envelope, std::string_view queue_bytes,
                               std::string_view case_id, std::uint64_t captured_unix_seconds);

// "<32 hex digits of nanoseconds>-<pid>-<counter>.spool"; fixed width in
// front, so names sort by capture time.
std::string spool_file_name(std::uint64_t unix_nanos, std::uint32_t pid, std::uint64_t counter);

// Writes the record under a fresh spool file name in `spool_dir` (created
// when missing): temporary ".tmp" name, flushed to disk, renamed, folder
// flushed. `counter` is the process's spool file counter. On failure no
// file of the record is left behind.
[[nodiscard]] Status write_spool_file(const std::string& spool_dir, std::string_view record,
                                      std::atomic<std::uint64_t>& counter);

// Never throws or stops the process; every failure is a text for the log.
CaptureResult capture_message(const FilterSettings& settings, std::string_view path,
                              std::atomic<std::uint64_t>& counter);

}  // namespace pellor
