// The search index: catalog.tsv and fulltext.tsv in index_dir.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "error.h"
#include "meta.h"
#include "platform/lock.h"
#include "store.h"

namespace pellor::keepd {

struct IndexFiles {
  std::string catalog;   // <index_dir>/catalog.tsv
  std::string fulltext;  // <index_dir>/fulltext.tsv
};

// One catalog line as read back (size and date are not kept).
struct CatalogRecord {
  std::string digest;
  std::string from;
  std::string to;  // joined recipient text, not split again
  std::string subject;
  std::string message_id;
  std::string case_id;
  std::string retention;
  std::uint64_t captured = 0;
};

struct RetentionRecord {
  std::string digest;
  std::string retention;
  std::uint64_t captured = 0;
};

// Creates the folder; on failure warns on `console` and falls back to ".". Never fails.
IndexFiles open_index(const std::string& index_dir, Console& console);

std::string sanitize_tsv_field(std::string_view text);
std::string format_catalog_line(std::string_view digest, const MessageMeta& meta);
// Distinct ASCII alphanumeric runs of 2..48 characters, lower case, first-seen order, at most 4000.
std::vector<std::string> tokenize_fulltext(std::string_view record);
std::string format_fulltext_line(std::string_view digest, const std::vector<std::string>& tokens);

[[nodiscard]] Result<std::vector<CatalogRecord>> load_catalog(const std::string& catalog_path);
std::uint64_t count_catalog_entries(const std::string& catalog_path);
[[nodiscard]] Result<std::vector<RetentionRecord>> load_retention_records(const std::string& catalog_path);

// Writes both files anew from the stored objects; returns the number of records indexed.
// Holds the index lock for its whole run. Nothing is replaced until every object was
// read; then catalog.tsv and fulltext.tsv are each replaced by one rename.
// Must not be called while the caller holds lock_index itself (it would wait forever).
[[nodiscard]] Result<std::uint64_t> rebuild_index(const IndexFiles& index, const ObjectStore& store);

// One writer at a time: appends (with the store_object they follow) and rebuilds hold
// this exclusive lock on index.lock beside the two files, across threads and processes.
// Without it a line appended while a rebuild runs would be lost or doubled. Blocks
// until the lock is free; the lock is released when the returned owner ends.
std::string index_lock_path(const IndexFiles& index);
[[nodiscard]] Result<os::FileLock> lock_index(const IndexFiles& index);

// Appends one record's catalog line, then its full-text line, each with one write.
// The caller holds lock_index. The first failure stops; a catalog line already
// written stays.
[[nodiscard]] Status append_index_lines(const IndexFiles& index, std::string_view catalog_line,
                                        std::string_view fulltext_line);

}  // namespace pellor::keepd
