// The content-addressed, write-once object store below archive_dir.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/file.h"

namespace pellor {

class Env;

// Encryption at rest; implemented by the service. Neither operation changes its input.
class RecordCipher {
 public:
  virtual ~RecordCipher() = default;
  [[nodiscard]] virtual Result<std::string> encrypt_record(std::string_view bytes) const = 0;
  // The bytes encrypt_record gives, handed to `sink` in pieces, so a large record is
  // not held a second time. By default one piece from encrypt_record.
  [[nodiscard]] virtual Status encrypt_record_to(std::string_view bytes, const fs::ByteSink& sink) const {
    PELLOR_TRY(sealed, encrypt_record(bytes));
    return sink(sealed);
  }
  [[nodiscard]] virtual Result<std::string> decrypt_record(std::string_view bytes) const = 0;
  // What decrypt_record gives for the rest of `file`, handed to `sink` in pieces, so a
  // large record is not held whole. A piece counts only once the call has succeeded
  // (the authentication may come last). By default the whole file through
  // decrypt_record, in one piece.
  [[nodiscard]] virtual Status decrypt_record_from(fs::File& file, const fs::ByteSink& sink) const;
};

// The folder at the top of archive_dir that holds objects being written; it is
// on the archive's file system, never carries the append-only attribute and is
// never walked as objects.
inline constexpr std::string_view kStagingDirName = ".staging";

// Private whatever the umask: the archive holds every journaled mail.
inline constexpr unsigned kArchiveFolderMode = 0700;
inline constexpr unsigned kObjectFileMode = 0600;

// Creates <root>/.staging (0700) when absent and checks it is a folder of this
// account, no link (Env::check_own_folder); its path.
[[nodiscard]] Result<std::string> prepare_staging_folder(Env& env, const std::string& root);

// Creates `path` holding `data`, whole and flushed, without replacing anything
// (AlreadyExists when the name is taken); its temporary file lives in
// `staging_dir`. The store writes through its Env (WriteOptions::via_staging)
// unless a test puts a failing writer here.
using AtomicWriter = Status (*)(const std::string& path, const std::string& staging_dir,
                                std::string_view data);

// Folders that a store_object created on the way to the root (the root
// included) whose entries in their parents are not known to be flushed yet.
struct UnflushedParents {
  std::mutex mutex;
  std::vector<std::string> folders;  // the parents to flush
  // Fan-out folders and the root flushed since this handle last failed a store.
  // The only entries made in them later are folders that create_dirs makes and
  // flushes into them at once, so they need no flush per record; a failed store
  // clears the set, since its flushes may be the ones missing.
  std::set<std::string> flushed;
};

struct ObjectStore {
  std::string root;
  std::unique_ptr<RecordCipher> cipher;  // present when encryption at rest is on
  AtomicWriter write_atomic = nullptr;   // nullptr: the Env's write, via the staging folder
  Env* env = nullptr;                    // nullptr: Env::Default()
  // Shared by the copies of one store handle; every store_object retries them.
  std::shared_ptr<UnflushedParents> unflushed = std::make_shared<UnflushedParents>();
};

struct StoreOutcome {
  enum class Kind { Stored, Duplicate } kind;
  std::string rel_path;  // "ab/cd/<digest>.m"
};

// root/ab/cd/<digest>.m. InvalidInput ("digest is too short or malformed for an
// object path") for a digest under 4 bytes, one cut inside a UTF-8 character at
// byte 2 or 4, or one that could lead outside the store (a separator, a NUL, a
// ".." component).
[[nodiscard]] Result<std::string> object_path(const std::string& root, std::string_view digest);
[[nodiscard]] Result<std::string> object_rel_path(std::string_view digest);

// store_object never compares contents: an existing file or folder at the object's
// path is a Duplicate. The bytes (encrypted when the store has a cipher) reach the
// final name only whole and flushed to disk, through a private temporary file in
// the staging folder and link(), so an append-only fan-out folder is no obstacle
// and a name another writer made first is never replaced (that is a Duplicate).
// Before either outcome is returned the object, its folder and the folders above
// it up to the root are flushed, also for an object that was already there, and so
// is the entry of every folder this store created on the way to the root (the root
// included) in its parent, a failed one again at every later call until it
// succeeds: the caller may then delete the record's only other copy. A failed
// flush is an error. A stored object is read back from its name and must give
// `bytes` again (InvalidData otherwise). A staging folder that is a link, no
// folder or another account's is refused and nothing is stored.
// read_object decrypts with the store's cipher, if any.
[[nodiscard]] Result<StoreOutcome> store_object(const ObjectStore& store, std::string_view digest,
                                                std::string_view bytes);
[[nodiscard]] Result<std::string> read_object(const ObjectStore& store, std::string_view digest);

struct ObjectFile {
  std::string path;     // `root` joined with the names below it
  std::string name;     // the entry's own name
  std::string rel_key;  // ByKey only: the keys from `root` down, joined by "/" (an alias folder's ends in "/")
  // Reached through a link that leads out of `root`: other names may lead to
  // the same file.
  bool through_link = false;
};

// Which folders a walk below `root` enters and in what order, and what it
// does with a folder it cannot see. Every walk takes as objects the entries
// that are not folders and whose extension is exactly "m", at any depth; other
// names are passed over silently.
//
// A walk costs one visit per folder, whatever the number of names that lead
// to it. A link that leads back into `root` (to a folder, a file or `root`
// itself) is never followed: what it leads to is walked under its real name,
// so no link can shadow it. A link that leads out of `root` is followed, and a
// folder reached that way is entered once however many links lead to it; a
// name that leads back to a folder on the current path is never entered. Every
// name not followed is an alias, handed to `on_alias` when set.
struct ObjectWalkRules {
  // AsListed: each folder's entries as the listing gives them. ByName: sorted
  // by their bytes. ByKey: sorted by key(name), with "/" appended to a
  // folder's key, so the keys joined by "/" come out in byte order of the
  // whole joined text even for names with bytes below "/" ("a!b" before
  // "a/b"); `key` must give distinct names distinct keys without "/". Memory
  // is bounded by the largest folder and what links lead to outside `root`,
  // not the tree.
  enum class Order { AsListed, ByName, ByKey };
  Order order = Order::AsListed;
  std::function<std::string(std::string_view name)> key;  // ByKey only

  // A folder that cannot be listed, identified or, for a link, resolved ends
  // the walk with its error, "<folder>: <reason>", as a walk that must not
  // vouch for what it could not see needs; otherwise such a folder contributes
  // nothing. A missing `root` holds no objects either way.
  bool strict = false;

  // The entry kStagingDirName directly in `root` is not walked.
  bool skip_staging = true;

  // Called in walk order with each alias (see above); the walk goes on.
  std::function<void(ObjectFile& alias)> on_alias;
};

// Returns whether to go on; an error ends the walk and is returned. The
// visitor may take the strings.
using ObjectFileVisit = std::function<Result<bool>(ObjectFile& file)>;

// Depth first, one folder's listing in memory per level.
[[nodiscard]] Status walk_object_files(const std::string& root, const ObjectWalkRules& rules,
                                       const ObjectFileVisit& visit);

// Adds the number of object files below `folder` to `counter`. Strict: a folder
// that cannot be listed is the error, never a smaller count.
[[nodiscard]] Status count_object_files(const std::string& folder, std::uint64_t& counter);

}  // namespace pellor
