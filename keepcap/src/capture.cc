#include "capture.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>

#include "dates.h"
#include "platform/file_reader.h"
#include "platform/os.h"
#include "spool.h"

namespace pellor {

std::string resolve_queue_path(std::string_view base_dir, std::string_view path) {
  // An empty path gives base_dir with a separator behind it.
  return fs::resolve_path(base_dir, path);
}

std::string provenance_lines(const Envelope& envelope, std::string_view case_id,
                             std::uint64_t captured_unix_seconds) {
  std::string out = "X-Journal-Envelope-From: ";
  out += envelope.sender ? std::string_view(*envelope.sender) : std::string_view("<>");
  out += "\r\nX-Journal-Envelope-To: ";
  for (size_t i = 0; i < envelope.recipients.size(); ++i) {
    if (i > 0) out += ", ";
    out += envelope.recipients[i];
  }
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
  return out;
}

std::string spool_file_name(std::uint64_t unix_nanos, std::uint32_t pid, std::uint64_t counter) {
  // The name's time field is 128 bits wide; the clock's nanoseconds fit the low half.
  char hex[33];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", 0ull, static_cast<unsigned long long>(unix_nanos));
  return std::string(hex) + "-" + std::to_string(pid) + "-" + std::to_string(counter) + ".spool";
}

Status prepare_spool_dir(const std::string& spool_dir, SpoolState& state, Env& env) {
  // The folders create_dirs is about to make live in their parents, which
  // must be flushed before any OK, also when this attempt fails half-way.
  for (std::string dir = spool_dir; !dir.empty() && !env.is_dir(dir);) {
    std::string parent = fs::parent_path(dir);
    const std::string holder = parent.empty() ? std::string(".") : parent;
    if (std::find(state.unflushed.begin(), state.unflushed.end(), holder) == state.unflushed.end())
      state.unflushed.push_back(holder);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  if (auto s = env.create_dirs(spool_dir, kSpoolFolderMode); !s) return s;
  while (!state.unflushed.empty()) {
    // As create_dirs: a parent we may enter but not read cannot be flushed by us.
    if (auto s = env.sync_dir(state.unflushed.back()); !s && s.error().kind != ErrorKind::PermissionDenied) return s;
    state.unflushed.pop_back();
  }
  return {};
}

Result<std::string> write_spool_file(const std::string& spool_dir, const fs::ByteProducer& produce, SpoolState& state,
                                     Env& env) {
  if (auto s = prepare_spool_dir(spool_dir, state, env); !s) return fail(s.error());
  const std::uint64_t nanos = env.unix_time_nanos();
  const std::uint64_t n = state.counter.fetch_add(1);
  const std::string path = fs::join_path(spool_dir, spool_file_name(nanos, env.process_id(), n));
  // The name is fresh, so the rename replaces nothing; a record whose folder
  // flush failed is taken back, as it may or may not survive a power cut. One
  // already gone was taken by keepd, which removes a spool file only once its
  // record is archived durably: that record is spooled.
  std::optional<Error> not_removed;
  fs::WriteOptions options = fs::WriteOptions::replace(kSpoolFileMode);
  options.take_back_unsynced = true;
  options.not_removed = &not_removed;
  if (auto s = env.write_file(path, produce, options); !s) {
    if (!not_removed) return fail(s.error());
    if (not_removed->is_not_found()) return path;
    Error e = s.error();
    e.text += std::string(kPossibleDuplicate) + path + " (" + not_removed->text + ")";
    return fail(std::move(e));
  }
  return path;
}

namespace {

CaptureResult capture(const FilterSettings& settings, std::string_view path, SpoolState& state) {
  if (!settings.unavailable.empty()) return {false, settings.unavailable};
  const std::string resolved = resolve_queue_path(settings.base_dir, path);
  auto read_failure = [&](const Error& e) { return CaptureResult{false, "read " + resolved + ": " + e.text}; };
  auto reader = fs::FileReader::open(resolved);
  if (!reader) return read_failure(reader.error());
  // Only the envelope and one block are ever held: the message streams
  // through the block into the record.
  std::string block(kCaptureBlock, '\0');
  EnvelopeParser parser;
  size_t filled = 0, body_start = 0;
  while (!parser.done()) {
    auto n = reader->read(block.data(), block.size());
    if (!n) return read_failure(n.error());
    if (*n == 0) break;
    filled = *n;
    body_start = parser.feed(std::string_view(block.data(), filled));
  }
  const Envelope envelope = std::move(parser).finish();
  if (envelope.recipients.empty()) return {false, "no envelope recipients parsed"};
  std::string head = provenance_lines(envelope, settings.case_id, get_unix_seconds());

  std::optional<Error> read_error;
  const fs::ByteProducer produce = [&](const fs::ByteSink& sink) -> Status {
    // The lines and the message's first bytes go out in one write.
    head.append(block.data() + body_start, filled - body_start);
    if (auto s = sink(head); !s) return s;
    for (;;) {
      auto n = reader->read(block.data(), block.size());
      if (!n) {
        read_error = n.error();
        return fail(n.error());
      }
      if (*n == 0) return {};
      if (auto s = sink(std::string_view(block.data(), *n)); !s) return s;
    }
  };
  auto record = write_spool_file(settings.spool_dir, produce, state);
  if (!record) {
    if (read_error) return read_failure(*read_error);
    return {false, "spool write: " + settings.spool_dir + ": " + record.error().text};
  }
  // Which message went where, for the mail administrator who follows one.
  return {true, "spooled (" + std::to_string(envelope.recipients.size()) + " rcpt incl. bcc) " + resolved + " -> " +
                    *record};
}

}  // namespace

CaptureResult capture_message(const FilterSettings& settings, std::string_view path, SpoolState& state) {
  try {
    return capture(settings, path, state);
  } catch (const std::bad_alloc&) {
    // The message's own size never needs memory; a huge envelope line might.
    return {false, std::string(kOutOfMemory)};
  }
}

}  // namespace pellor
