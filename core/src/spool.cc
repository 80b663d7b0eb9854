#include "spool.h"

#include <algorithm>

#include "file_ext.h"

namespace pellor {

std::optional<std::string> next_spool_entry(SpoolListing& listing) {
  while (listing.pos < listing.entries.size()) {
    const fs::DirEntry& entry = listing.entries[listing.pos++];
    // "x.spool.tmp" is a record still being written; it counts once renamed.
    if (has_extension(entry.name, "spool")) return fs::join_path(listing.folder, entry.name);
  }
  return std::nullopt;
}

Result<std::vector<std::string>> list_spool_files_checked(const std::string& spool_dir) {
  std::vector<std::string> out;
  auto entries = fs::list_dir(spool_dir);
  if (!entries) {
    if (entries.error().is_not_found()) return out;
    return fail(entries.error());
  }
  SpoolListing listing{spool_dir, std::move(*entries), 0};
  while (auto path = next_spool_entry(listing)) out.push_back(std::move(*path));
  // One folder, so path order is the byte order of the names.
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> list_spool_files(const std::string& spool_dir) {
  auto listed = list_spool_files_checked(spool_dir);
  return listed ? std::move(*listed) : std::vector<std::string>{};
}

std::uint64_t count_spool_files(const std::string& spool_dir) {
  return list_spool_files(spool_dir).size();
}

}  // namespace pellor
