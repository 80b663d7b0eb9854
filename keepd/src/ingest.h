// The spool ingest pass: spool records into the archive and the index.
#pragma once

#include <optional>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "console.h"
#include "index.h"
#include "store.h"

namespace pellor::keepd {

// Each listed spool file adds 1 to at most one counter; one that vanished between the
// listing and its read (another pass took it) adds to none.
// The largest record the pass archives; a larger one stays in the spool. Every reader
// of an archived object holds it whole (decrypted, twice), so no object is made that
// they could not read.
inline constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{1} << 30;

// What one pass tells the next: the records (path, size) it named too large, so that
// the run loop names each once while it stays.
struct IngestMemo {
  std::set<std::pair<std::string, std::uint64_t>> too_large;
};

struct IngestCounts {
  std::uint32_t archived = 0;   // stored as new objects, index lines written or not
  std::uint32_t duplicate = 0;  // object already present
  std::uint32_t errors = 0;     // unreadable spool file (an entry that is no regular file
                                // included), a record too large to hold, or the
                                // record could not be stored;
                                // 1 for a spool folder that exists but cannot be listed
};

// One pass over the spool listing taken at its start, in spool file order. Per record:
// the object, its folder and the folders above it are flushed (also when the object
// was already there) before the index gets the lines it lacks for the record, and the
// spool file is deleted only after both; a record that cannot be read, stored or
// indexed stays in the spool, so the next pass completes it. Every outcome is an event
// line on console.out(); never fails. One record is held at a time, read whole and
// hashed as it is read; one above kMaxRecordBytes, or one that the memory cannot hold
// together with what storing it needs, stays in the spool ("record too large, kept in
// spool: <path> (<size> bytes)", once while `memo` says an earlier pass named it).
IngestCounts ingest_spool_pass(const std::string& spool_dir, const ObjectStore& store, const IndexFiles& index,
                               Console& console, IngestMemo* memo = nullptr);

// "spool_dir <path> does not exist; ..." when the spool folder is missing: a
// mistyped spool_dir reads as an empty spool. None when it is there.
std::optional<std::string> missing_spool_warning(const std::string& spool_dir);

}  // namespace pellor::keepd
