#include "ingest.h"

#include "cipher.h"
#include "commands.h"
#include "meta.h"
#include "platform/fs.h"
#include "sha256.h"
#include "spool.h"

namespace pellor::keepd {
namespace {

// Appends the record's two lines; the caller holds (or failed to get) the index lock.
Status index_record(const IndexFiles& index, const Result<os::FileLock>& lock, const std::string& digest,
                    std::string_view bytes) {
  // Unlocked appends could race a rebuild; the record is then left to the next rebuild.
  if (!lock) return fail(lock.error());
  MessageMeta meta = parse_message_meta(bytes);
  meta.digest = digest;
  return append_index_lines(index, format_catalog_line(digest, meta),
                            format_fulltext_line(digest, tokenize_fulltext(bytes)));
}

struct StoreResult {
  Result<StoreOutcome> outcome;
  Status indexed;  // set only for a newly stored object
};

// The index lock is held across storing and appending, so a rebuild sees the object
// together with its lines or neither: no line lost or doubled. Released on return.
StoreResult store_and_index(const ObjectStore& store, const IndexFiles& index, const std::string& digest,
                            std::string_view bytes) {
  auto lock = lock_index(index);
  StoreResult r{store_object(store, digest, bytes), {}};
  if (r.outcome && r.outcome->kind == StoreOutcome::Kind::Stored) r.indexed = index_record(index, lock, digest, bytes);
  return r;
}

}  // namespace

IngestCounts ingest_spool_pass(const std::string& spool_dir, const ObjectStore& store, const IndexFiles& index,
                               Console& console) {
  IngestCounts counts;
  for (const std::string& path : list_spool_files(spool_dir)) {
    auto bytes = fs::read_file(path);
    if (!bytes) {
      console.out(event_line("spool-read-error " + path + ": " + bytes.error().text));
      ++counts.errors;
      continue;
    }
    std::string digest = sha256_hex(*bytes);
    auto [stored, indexed] = store_and_index(store, index, digest, *bytes);
    if (!stored) {
      console.out(event_line("archive-error (kept in spool): " + stored.error().text));
      ++counts.errors;
      continue;
    }
    if (stored->kind == StoreOutcome::Kind::Duplicate) {
      console.out(event_line("duplicate " + stored->rel_path));
      (void)fs::remove_file(path);  // a failure only makes it a duplicate again next pass
      ++counts.duplicate;
      continue;
    }
    console.out(event_line("archived " + stored->rel_path));
    if (!indexed) console.out(event_line("index-append-error (archive ok): " + indexed.error().text));
    (void)fs::remove_file(path);
    ++counts.archived;
  }
  return counts;
}

int handle_run_once_command(const Config& config, const Words&, Console& console) {
  auto store = open_store(config);
  if (!store) {
    console.err(store_fatal_line(config, store.error()));
    return 1;
  }
  IndexFiles index = open_index(config.index_dir, console);
  IngestCounts counts = ingest_spool_pass(config.spool_dir, *store, index, console);
  console.out("run-once: archived=" + std::to_string(counts.archived) + " duplicate=" +
              std::to_string(counts.duplicate) + " errors=" + std::to_string(counts.errors) + "\n");
  return 0;
}

}  // namespace pellor::keepd
