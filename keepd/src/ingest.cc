#include "ingest.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "cipher.h"
#include "meta.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "sha256.h"
#include "spool.h"

namespace pellor::keepd {
namespace {

struct SpoolRecord {
  std::string bytes;
  std::string digest;
  std::uint64_t size = 0;
  bool too_large = false;  // above kMaxRecordBytes: not read, bytes empty
};

// The whole record in one buffer of its size, hashed piece by piece as it is read.
// std::bad_alloc when the memory cannot hold it; `size` is set before anything is held.
Result<SpoolRecord> read_spool_record(const std::string& path, std::uint64_t& size) {
  // A link could make a file the spool's owner may not read an archived record.
  // So could a further hard link to a file of another owner.
  PELLOR_TRY(file, Env::Default().open_own(path, {.regular_only = true, .single_link = true, .sequential = true}));
  PELLOR_TRY(file_size, file->size());
  size = file_size;
  SpoolRecord record;
  record.size = size;
  if (size > kMaxRecordBytes) {
    record.too_large = true;
    return record;
  }
  record.bytes.resize(static_cast<size_t>(size));
  Sha256 hash;
  constexpr size_t kPiece = size_t{1} << 20;
  size_t held = 0;
  while (held < record.bytes.size()) {
    PELLOR_TRY(got, file->read(record.bytes.data() + held, std::min(kPiece, record.bytes.size() - held)));
    if (got == 0) break;
    sha256_update(hash, std::string_view(record.bytes.data() + held, got));
    held += got;
  }
  // A file that grew since its size was taken is read on to its end.
  if (held == record.bytes.size()) {
    char more[65536];
    for (;;) {
      PELLOR_TRY(got, file->read(more, sizeof more));
      if (got == 0) break;
      if (held + got > kMaxRecordBytes) {
        PELLOR_TRY(now, file->size());
        size = now;
        return SpoolRecord{{}, {}, now, true};
      }
      record.bytes.append(more, got);
      sha256_update(hash, std::string_view(more, got));
      held += got;
    }
  }
  record.bytes.resize(held);
  record.size = size = held;
  record.digest = to_lower_hex(sha256_finalize(hash));
  return record;
}

struct StoreResult {
  Result<StoreOutcome> outcome;
  Status indexed;  // whether the record's lines are in the index (set once stored)
  Status locked;   // the index lock; without it nothing is stored
};

// The index lock is held across storing and appending, so a rebuild sees the object
// together with its lines or neither, and two passes that meet the same record
// cannot both append its lines. Released on return. An object found already there
// (the same record spooled twice, or a pass stopped before its lines) gets only the
// lines the index lacks.
StoreResult store_and_index(const ObjectStore& store, const IndexFiles& index, const std::string& digest,
                            std::string_view bytes) {
  auto lock = lock_index(index);
  if (!lock) return {fail(lock.error()), {}, fail(lock.error())};
  StoreResult r{store_object(store, digest, bytes), {}, {}};
  if (!r.outcome) return r;
  MessageMeta meta = parse_message_meta(bytes);
  meta.digest = digest;
  std::string catalog_line = format_catalog_line(digest, meta);
  std::string fulltext_line = format_fulltext_line(digest, tokenize_fulltext(bytes));
  Env& env = store.env ? *store.env : Env::Default();
  r.indexed = r.outcome->kind == StoreOutcome::Kind::Stored
                  ? append_index_lines(index, catalog_line, fulltext_line, env)
                  : append_missing_index_lines(index, digest, catalog_line, fulltext_line, env);
  return r;
}

// A stray stays where it is for the operator: said once per process, not every pass.
bool first_report_of_stray(const std::string& path) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> hold(mutex);
  return reported.insert(path).second;
}

// Named once while it stays: a pass names it only when the pass before did not.
void report_too_large(const std::string& path, std::uint64_t size, const IngestMemo* memo,
                      std::set<std::pair<std::string, std::uint64_t>>& named, Console& console) {
  auto key = std::make_pair(path, size);
  if (!memo || !memo->too_large.contains(key))
    console.out(event_line("record too large, kept in spool: " + path + " (" + std::to_string(size) + " bytes)"));
  named.insert(std::move(key));
}

// Spool files whose records are archived and indexed: removed only once the index
// lines are flushed, so a power cut never keeps the removal and loses the lines
// (the object's flushes may commit the removal with them). One flush per batch.
class SpoolRemovals {
 public:
  static constexpr size_t kBatch = 1024;
  SpoolRemovals(const IndexFiles& index, Env& env, Console& console) : index_(index), env_(env), console_(console) {}
  void add(std::string path) {
    paths_.push_back(std::move(path));
    if (paths_.size() >= kBatch) flush();
  }
  void flush() {
    if (paths_.empty()) return;
    if (auto s = flush_index_files(index_, env_); !s) {
      // The next pass meets them as duplicates and flushes again.
      console_.out(event_line("index-flush-error (" + std::to_string(paths_.size()) +
                              " record(s) kept in spool, archive ok): " + s.error().text));
    } else {
      for (const std::string& path : paths_)
        (void)env_.remove_file(path);  // a failure only makes it a duplicate again next pass
    }
    paths_.clear();
  }

 private:
  const IndexFiles& index_;
  Env& env_;
  Console& console_;
  std::vector<std::string> paths_;
};

// One spool file into the archive and the index. `size` is the record's once known.
// False when the pass must end: the index lock could not be had, and every further
// record would wait for it again.
bool ingest_record(const std::string& path, const ObjectStore& store, const IndexFiles& index, Console& console,
                   IngestCounts& counts, std::uint64_t& size, const IngestMemo* memo,
                   std::set<std::pair<std::string, std::uint64_t>>& too_large, SpoolRemovals& removals) {
  auto record = read_spool_record(path, size);
  if (!record) {
    // Gone since the listing: another pass took it.
    if (record.error().is_not_found()) return true;
    if (record.error().kind == ErrorKind::InvalidInput) {
      // Named once, but counted at every pass: it waits in the spool, as status shows it.
      if (first_report_of_stray(path))
        console.out(event_line((record.error().text.ends_with(fs::kMoreThanOneLink) ? "more than one link"
                                                                                    : "not a regular file") +
                               std::string(", left in the spool: ") + path));
      ++counts.errors;
      return true;
    }
    console.out(event_line("spool-read-error " + path + ": " + record.error().text));
    ++counts.errors;
    return true;
  }
  if (record->too_large) {
    report_too_large(path, size, memo, too_large, console);
    ++counts.errors;
    return true;
  }
  const std::string& digest = record->digest;
  auto [stored, indexed, locked] = store_and_index(store, index, digest, record->bytes);
  if (!locked) {
    console.out(event_line("index-lock-error (kept in spool, pass ends): " + locked.error().text));
    ++counts.errors;
    return false;
  }
  if (!stored) {
    console.out(event_line("archive-error (kept in spool): " + path + ": " + stored.error().text));
    ++counts.errors;
    return true;
  }
  bool fresh = stored->kind == StoreOutcome::Kind::Stored;
  console.out(event_line((fresh ? "archived " : "duplicate ") + stored->rel_path));
  ++(fresh ? counts.archived : counts.duplicate);
  // Until its lines are in the index the spool file is the only reminder that they are
  // missing: it stays, and the next pass finds the object present and adds them.
  if (!indexed) {
    console.out(event_line("index-append-error (archive ok): " + indexed.error().text));
    return true;
  }
  removals.add(path);
  return true;
}

}  // namespace

IngestCounts ingest_spool_pass(const std::string& spool_dir, const ObjectStore& store, const IndexFiles& index,
                               Console& console, IngestMemo* memo) {
  IngestCounts counts;
  auto listed = list_spool_files_checked(spool_dir);
  if (!listed) {
    // Records may be waiting in there: no pass may look like an empty one.
    console.out(event_line("spool-list-error " + spool_dir + ": " + listed.error().text));
    ++counts.errors;
    return counts;
  }
  std::set<std::pair<std::string, std::uint64_t>> too_large;
  SpoolRemovals removals(index, store.env ? *store.env : Env::Default(), console);
  for (const std::string& path : *listed) {
    std::uint64_t size = 0;
    try {
      if (!ingest_record(path, store, index, console, counts, size, memo, too_large, removals)) break;
    } catch (const std::bad_alloc&) {
      // The record and what its storing needs do not fit in the memory this process
      // may use: it stays for a pass with more room, and the others go on.
      report_too_large(path, size, memo, too_large, console);
      ++counts.errors;
    }
  }
  removals.flush();
  if (memo) memo->too_large = std::move(too_large);
  return counts;
}

std::optional<std::string> missing_spool_warning(const std::string& spool_dir) {
  if (fs::name_exists(spool_dir)) return std::nullopt;
  return "spool_dir " + spool_dir +
         " does not exist; nothing can be archived until keepcap writes there (spool_dir in keepd.cfg and "
         "keepcap.cfg must name one folder)";
}

}  // namespace pellor::keepd
