#include "ingest.h"

#include <mutex>
#include <set>

#include "cipher.h"
#include "meta.h"
#include "platform/fs.h"
#include "sha256.h"
#include "spool.h"

namespace pellor::keepd {
namespace {

struct StoreResult {
  Result<StoreOutcome> outcome;
  Status indexed;  // whether the record's lines are in the index (set once stored)
};

// The index lock is held across storing and appending, so a rebuild sees the object
// together with its lines or neither, and two passes that meet the same record
// cannot both append its lines. Released on return. An object found already there
// (the same record spooled twice, or a pass stopped before its lines) gets only the
// lines the index lacks.
StoreResult store_and_index(const ObjectStore& store, const IndexFiles& index, const std::string& digest,
                            std::string_view bytes) {
  auto lock = lock_index(index);
  StoreResult r{store_object(store, digest, bytes), {}};
  if (!r.outcome) return r;
  // Unlocked appends could race a rebuild; the record stays in the spool instead.
  if (!lock) {
    r.indexed = fail(lock.error());
    return r;
  }
  MessageMeta meta = parse_message_meta(bytes);
  meta.digest = digest;
  std::string catalog_line = format_catalog_line(digest, meta);
  std::string fulltext_line = format_fulltext_line(digest, tokenize_fulltext(bytes));
  r.indexed = r.outcome->kind == StoreOutcome::Kind::Stored
                  ? append_index_lines(index, catalog_line, fulltext_line)
                  : append_missing_index_lines(index, digest, catalog_line, fulltext_line);
  return r;
}

// A stray stays where it is for the operator: said once per process, not every pass.
bool first_report_of_stray(const std::string& path) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> hold(mutex);
  return reported.insert(path).second;
}

}  // namespace

IngestCounts ingest_spool_pass(const std::string& spool_dir, const ObjectStore& store, const IndexFiles& index,
                               Console& console) {
  IngestCounts counts;
  auto listed = list_spool_files_checked(spool_dir);
  if (!listed) {
    // Records may be waiting in there: no pass may look like an empty one.
    console.out(event_line("spool-list-error " + spool_dir + ": " + listed.error().text));
    ++counts.errors;
    return counts;
  }
  for (const std::string& path : *listed) {
    // A link could make a file the spool's owner may not read an archived record.
    auto bytes = fs::read_file(path, fs::Links::Refuse);
    if (!bytes) {
      // Gone since the listing: another pass took it.
      if (bytes.error().is_not_found()) continue;
      if (bytes.error().kind == ErrorKind::InvalidInput) {
        if (first_report_of_stray(path)) console.out(event_line("not a regular file, left in the spool: " + path));
        continue;
      }
      console.out(event_line("spool-read-error " + path + ": " + bytes.error().text));
      ++counts.errors;
      continue;
    }
    std::string digest = sha256_hex(*bytes);
    auto [stored, indexed] = store_and_index(store, index, digest, *bytes);
    if (!stored) {
      console.out(event_line("archive-error (kept in spool): " + path + ": " + stored.error().text));
      ++counts.errors;
      continue;
    }
    bool fresh = stored->kind == StoreOutcome::Kind::Stored;
    console.out(event_line((fresh ? "archived " : "duplicate ") + stored->rel_path));
    ++(fresh ? counts.archived : counts.duplicate);
    // Until its lines are in the index the spool file is the only reminder that they are
    // missing: it stays, and the next pass finds the object present and adds them.
    if (!indexed) {
      console.out(event_line("index-append-error (archive ok): " + indexed.error().text));
      continue;
    }
    (void)fs::remove_file(path);  // a failure only makes it a duplicate again next pass
  }
  return counts;
}

std::optional<std::string> missing_spool_warning(const std::string& spool_dir) {
  if (fs::name_exists(spool_dir)) return std::nullopt;
  return "spool_dir " + spool_dir +
         " does not exist; nothing can be archived until keepcap writes there (spool_dir in keepd.cfg and "
         "keepcap.cfg must name one folder)";
}

}  // namespace pellor::keepd
