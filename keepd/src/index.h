// The search index: catalog.tsv and fulltext.tsv in index_dir.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "console.h"
#include "error.h"
#include "meta.h"
#include "platform/env.h"
#include "platform/lock.h"
#include "store.h"

namespace pellor::keepd {

struct IndexFiles {
  std::string catalog;   // <index_dir>/catalog.tsv
  std::string fulltext;  // <index_dir>/fulltext.tsv
  // How long lock_index waits for another holder (tests shorten it).
  std::uint64_t lock_wait_millis = os::kLockWaitMillis;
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

// The same fields as views into the reader's buffer, valid only during the callback
// that receives them.
struct CatalogLine {
  std::string_view digest;
  std::string_view from;
  std::string_view to;
  std::string_view subject;
  std::string_view message_id;
  std::string_view case_id;
  std::string_view retention;
  std::uint64_t captured = 0;
};

struct RetentionRecord {
  std::string digest;
  std::string retention;
  std::uint64_t captured = 0;
};

// Creates the folder; on failure warns on `console` and still names the files in that
// folder (their reads and writes then fail and say why). Never fails.
IndexFiles open_index(const std::string& index_dir, Console& console);

std::string sanitize_tsv_field(std::string_view text);
std::string format_catalog_line(std::string_view digest, const MessageMeta& meta);
// Distinct ASCII alphanumeric runs of 2..48 characters, lower case, first-seen order, at most 4000.
std::vector<std::string> tokenize_fulltext(std::string_view record);
std::string format_fulltext_line(std::string_view digest, const std::vector<std::string>& tokens);

// Reads a UTF-8 text file in large pieces and hands it on as blocks of whole lines:
// every block ends just after an LF, except the last one when the file's last line
// has none. Each block is checked to be valid UTF-8 before it is handed on; invalid
// text ends the read with "stream did not contain valid UTF-8". Every error starts
// with the path and ": "; a missing file is the read error (is_not_found). Blocks already handed on before an error stay
// handed on, so a caller that must give all or nothing keeps its results until the
// call returns.
[[nodiscard]] Status for_each_line_block(const std::string& path,
                                         const std::function<void(std::string_view)>& on_block);

// Each line of the file as bytes, without its LF (a last one without LF included; one
// longer than a read piece gathered whole), until `take` returns false. Errors start
// with the path and ": "; a missing file is the open error (is_not_found).
[[nodiscard]] Status for_each_byte_line(const std::string& path, const std::function<bool(std::string_view)>& take);

// Every catalog line of at least nine fields, in file order, without holding the file:
// the lines load_catalog returns, with the same errors (a missing file gives no line
// and success). As with for_each_line_block, lines before an error have been handed on.
[[nodiscard]] Status for_each_catalog_record(const std::string& catalog_path,
                                             const std::function<void(const CatalogLine&)>& on_record);

// The same for whole catalog lines already read (a block, or a part of one made of whole lines).
void for_each_catalog_record_in(std::string_view lines, const std::function<void(const CatalogLine&)>& on_record);

// A retention record as a pass hands it on, valid only during the call.
struct RetentionLine {
  std::string_view digest;
  std::string_view retention;
  std::uint64_t captured = 0;
};

// The records a retention report or purge weighs, in catalog order, visited once per
// pass: a list held whole, or the catalog file streamed a block at a time, so a pass
// over a large catalog holds one block and not the catalog.
class RetentionRecords {
 public:
  RetentionRecords() = default;
  RetentionRecords(std::vector<RetentionRecord> records) : list_(std::move(records)) {}
  RetentionRecords(std::initializer_list<RetentionRecord> records) : list_(records) {}
  // A missing file holds no record; one that cannot be read is each pass's error, as
  // for_each_catalog_record says.
  static RetentionRecords catalog(std::string path);
  [[nodiscard]] Status for_each(const std::function<void(const RetentionLine&)>& visit) const;

 private:
  std::vector<RetentionRecord> list_;
  std::optional<std::string> catalog_;
};

[[nodiscard]] Result<std::vector<CatalogRecord>> load_catalog(const std::string& catalog_path);
std::uint64_t count_catalog_entries(const std::string& catalog_path);
// The number of lines load_catalog returns, or its error.
[[nodiscard]] Result<std::uint64_t> count_catalog_records(const std::string& catalog_path);
[[nodiscard]] Result<std::vector<RetentionRecord>> load_retention_records(const std::string& catalog_path);

// Writes both files anew from the stored objects; returns the number of records indexed
// (one per object file). Holds the index lock for its whole run. Streams: the objects
// are walked in path order one folder listing at a time and each record's lines go
// straight to the temporary files, so memory does not grow with the archive. A folder
// that cannot be listed to its end fails the rebuild. Every object read is checked
// against its name after decryption: one whose record does not hash to its name keeps
// its lines from the old files (else gets a catalog line of its digest alone and an
// empty full-text line) and its path is added to `mismatched` (when given). An "x.m"
// that is not at its own object path is no record of the store: not indexed, its
// path added to `strays` (when given). Nothing is
// replaced until every object was read and both new files are flushed; then
// catalog.tsv and fulltext.tsv are each replaced by one rename.
// Must not be called while the caller holds lock_index itself (it would wait forever).
[[nodiscard]] Result<std::uint64_t> rebuild_index(const IndexFiles& index, const ObjectStore& store,
                                                  std::vector<std::string>* mismatched = nullptr,
                                                  std::vector<std::string>* strays = nullptr);

// failing-digests.txt beside the two files: the digest of each object the last
// rebuild found failing its digest, one a line, with those a catch-up found since
// appended. No such object: no file.
std::string failing_digest_path(const IndexFiles& index);
// The distinct digests the file lists; a missing file lists none, one that cannot be read is the error.
[[nodiscard]] Result<std::uint64_t> count_failing_digests(const IndexFiles& index);

// Said of an object that a rebuild or catch-up found failing its digest (see `mismatched`).
inline constexpr std::string_view kNotItsRecord =
    "does not hold the record its name promises; kept in the index without re-reading it";
// Said of an object file outside its object path (see `strays`).
inline constexpr std::string_view kStrayObject = "does not hold the record its name promises; not indexed";

// Whether some line of the index file starts with the digest and a TAB. A missing
// file holds nothing.
[[nodiscard]] Result<bool> index_file_holds(const std::string& path, std::string_view digest);

// For a record whose object was already in the archive: appends only the lines the
// index lacks, so a record interrupted between its object and its lines becomes
// searchable and no record gets two lines. The caller holds lock_index.
[[nodiscard]] Status append_missing_index_lines(const IndexFiles& index, std::string_view digest,
                                                std::string_view catalog_line, std::string_view fulltext_line,
                                                Env& env = Env::Default());

struct IndexCatchUp {
  std::uint64_t objects = 0;               // object files counted in the archive
  std::optional<std::uint64_t> rebuilt;    // records indexed, when a rebuild was needed
  std::uint64_t missing_not_purged = 0;    // catalog records gone from the archive, no purge recorded
  std::uint64_t appended = 0;              // records given their lines without a rebuild
  std::optional<Error> purged_error;       // why `purged` accounted for none of them
};

// Which of the digests of records gone from the archive a purge accounts for.
using PurgedDigests =
    std::function<Result<std::unordered_set<std::string>>(const std::unordered_set<std::string>& gone)>;

// Once at the start of the run loop: counts object files against catalog and
// full-text lines and rebuilds the index only when they differ (or cannot be read),
// so records left without lines by older runs become searchable. A rebuild never
// erases the last trace of a record that vanished: when catalog records are gone
// from the archive and `purged` (read only then) does not account for them, the
// index keeps every line, only the lines of unindexed objects are appended, and
// missing_not_purged says how many; only an operator's reindex drops them.
[[nodiscard]] Result<IndexCatchUp> catch_up_index(const IndexFiles& index, const ObjectStore& store,
                                                  std::vector<std::string>* mismatched = nullptr,
                                                  std::vector<std::string>* strays = nullptr,
                                                  const PurgedDigests& purged = {});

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
                                        std::string_view fulltext_line, Env& env = Env::Default());

// Flushes both files, their folder and the folder holding it: lines appended before
// it survive a power cut. A file not there yet is no error.
[[nodiscard]] Status flush_index_files(const IndexFiles& index, Env& env = Env::Default());

}  // namespace pellor::keepd
