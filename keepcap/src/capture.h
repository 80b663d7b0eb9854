// One FILE request's work: read the queue file, take its envelope and write
// the message with its provenance lines into the spool folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.h"
#include "error.h"
#include "filter_settings.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace pellor {

struct CaptureResult {
  bool ok = false;
  std::string text;  // one line: "spooled (…)" or the reason of the failure

  bool operator==(const CaptureResult&) const = default;
};

// What captures keep between requests.
struct SpoolState {
  std::atomic<std::uint64_t> counter{0};  // the process's spool file counter
  // Folders whose entries a created folder lives in and whose flush has not
  // yet succeeded: no capture succeeds before they are flushed.
  std::vector<std::string> unflushed;
};

// Bytes read from the queue file and written to the record per step.
inline constexpr size_t kCaptureBlock = 256 * 1024;
// Appended to a failure text when the record could not be taken back.
inline constexpr std::string_view kPossibleDuplicate = "; possible duplicate, record left in the spool: ";
inline constexpr std::string_view kOutOfMemory = "out of memory";

// The queue file path as the request names it, read below `base_dir` unless
// absolute. An empty path names `base_dir` itself.
std::string resolve_queue_path(std::string_view base_dir, std::string_view path);

// The X-Journal-* provenance lines a record starts with.
std::string provenance_lines(const Envelope& envelope, std::string_view case_id,
                             std::uint64_t captured_unix_seconds);

// "<32 hex digits of nanoseconds>-<pid>-<counter>.spool"; fixed width in
// front, so names sort by capture time.
std::string spool_file_name(std::uint64_t unix_nanos, std::uint32_t pid, std::uint64_t counter);

// Creates `spool_dir` when missing and flushes every folder that holds the
// entry of a folder made on the way, now or by an earlier attempt that failed.
[[nodiscard]] Status prepare_spool_dir(const std::string& spool_dir, SpoolState& state, Env& env = Env::Default());

// Writes the record that `produce` hands over under a fresh spool file name
// in `spool_dir`: private ".tmp" file, flushed, renamed, folder flushed. On
// failure no file of the record is left behind; when the renamed record
// could not be removed again, the error text ends with kPossibleDuplicate and
// its path. A renamed record whose folder flush failed but that keepd has
// taken already (its name is gone) is written. Gives the record's path.
[[nodiscard]] Result<std::string> write_spool_file(const std::string& spool_dir, const fs::ByteProducer& produce,
                                      SpoolState& state, Env& env = Env::Default());

// Never throws or stops the process; every failure is a text for the log.
// Holds the envelope and one block of the message, never the whole message.
CaptureResult capture_message(const FilterSettings& settings, std::string_view path, SpoolState& state);

}  // namespace pellor
