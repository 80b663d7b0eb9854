// The spool ingest pass: spool records into the archive and the index.
#pragma once

#include <cstdint>
#include <string>

#include "console.h"
#include "index.h"
#include "store.h"

namespace pellor::keepd {

// Each listed spool file adds 1 to exactly one counter.
struct IngestCounts {
  std::uint32_t archived = 0;   // stored as new objects, index lines written or not
  std::uint32_t duplicate = 0;  // object already present
  std::uint32_t errors = 0;     // unreadable spool file, or the record could not be stored
};

// One pass over the spool listing taken at its start, in spool file order. Per record:
// the object is durable (flushed and renamed) before its index lines are appended, and
// the spool file is deleted only after both; a record that cannot be read or stored
// stays in the spool. Every outcome is an event line on console.out(); never fails.
IngestCounts ingest_spool_pass(const std::string& spool_dir, const ObjectStore& store, const IndexFiles& index,
                               Console& console);

}  // namespace pellor::keepd
