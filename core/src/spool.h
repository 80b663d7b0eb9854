// Which spool records are waiting: the entries of the spool folder whose
// extension is exactly "spool", in byte order of their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "platform/fs.h"

namespace pellor {

// The mail server's account writes records and the service reads and removes
// them (README: modes and owners); no one else sees them.
inline constexpr unsigned kSpoolFolderMode = 0770;
inline constexpr unsigned kSpoolFileMode = 0640;

// An open listing of one folder, consumed entry by entry.
struct SpoolListing {
  std::string folder;
  std::vector<fs::DirEntry> entries;
  std::size_t pos = 0;
};

// The full path of the next entry that counts as a spool record, or none at
// the end. Entries are not tested for being files: a folder "x.spool" counts.
std::optional<std::string> next_spool_entry(SpoolListing& listing);

// Every pending record's full path, sorted by name bytes (upper case before
// lower, a prefix first), which for the filter's names is capture order.
// Never fails: an unreadable or missing folder lists nothing.
std::vector<std::string> list_spool_files(const std::string& spool_dir);
// The same list for the ingest pass, which must not take a folder it cannot read for
// an empty one: a missing folder lists nothing, any other failure to open it is the error.
[[nodiscard]] Result<std::vector<std::string>> list_spool_files_checked(const std::string& spool_dir);
std::uint64_t count_spool_files(const std::string& spool_dir);

}  // namespace pellor
