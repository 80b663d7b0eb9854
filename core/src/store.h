// The content-addressed, write-once object store below archive_dir.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace pellor {

class Env;

// Encryption at rest; implemented by the service. Neither operation changes its input.
class RecordCipher {
 public:
  virtual ~RecordCipher() = default;
  [[nodiscard]] virtual Result<std::string> encrypt_record(std::string_view bytes) const = 0;
  [[nodiscard]] virtual Result<std::string> decrypt_record(std::string_view bytes) const = 0;
};

// The folder at the top of archive_dir that holds objects being written; it is
// on the archive's file system, never carries the append-only attribute and is
// never walked as objects.
inline constexpr std::string_view kStagingDirName = ".staging";

// Creates `path` holding `data`, whole and flushed, without replacing anything
// (AlreadyExists when the name is taken); its temporary file lives in
// `staging_dir`. The store writes through its Env (WriteOptions::via_staging)
// unless a test puts a failing writer here.
using AtomicWriter = Status (*)(const std::string& path, const std::string& staging_dir,
                                std::string_view data);

struct ObjectStore {
  std::string root;
  std::unique_ptr<RecordCipher> cipher;  // present when encryption at rest is on
  AtomicWriter write_atomic = nullptr;   // nullptr: the Env's write, via the staging folder
  Env* env = nullptr;                    // nullptr: Env::Default()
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
// it up to the root are flushed, also for an object that was already there: the
// caller may then delete the record's only other copy. A failed flush is an error.
// read_object decrypts with the store's cipher, if any.
[[nodiscard]] Result<StoreOutcome> store_object(const ObjectStore& store, std::string_view digest,
                                                std::string_view bytes);
[[nodiscard]] Result<std::string> read_object(const ObjectStore& store, std::string_view digest);

// Depth-first walks collecting files whose extension is exactly "m", at any depth,
// following links to folders; a link back to a folder on the current path is
// not entered, so a loop cannot make a walk endless. The entry kStagingDirName
// directly in `folder` is skipped. Unlistable folders and unreadable entries are
// skipped silently.
void collect_object_files(const std::string& folder, std::vector<std::string>& out);
void count_object_files(const std::string& folder, std::uint64_t& counter);
// The same walk for the integrity check, which must not vouch for what it
// could not see: a folder that cannot be listed (or identified) ends the walk
// with its error. A missing `folder` itself holds no objects.
[[nodiscard]] Result<std::vector<std::string>> list_object_files(const std::string& folder);

// The strict walk of list_object_files, one object at a time in a fixed order:
// each folder's entries are sorted by key(name), with "/" appended to a
// folder's key, so the keys joined by "/" come out in byte order of the whole
// joined text even for names with bytes below "/" ("a!b" before "a/b").
// Memory is bounded by the largest folder, not the tree. `key` must give
// distinct names distinct keys without "/". A failure of `visit` ends the walk.
using ObjectKey = std::function<std::string(std::string_view name)>;
using ObjectVisit = std::function<Status(std::string path, std::string rel_key)>;
[[nodiscard]] Status walk_object_files_in_order(const std::string& folder, const ObjectKey& key,
                                                const ObjectVisit& visit);

// Object files (extension exactly "m") below `folder` in path order, component by
// component and each by its bytes: depth first with one sorted listing per level in
// memory, so a walk of a large archive holds nothing per object. Links to folders
// are followed, guarded against loops only (as above); the staging folder at the top is skipped;
// an unlistable folder contributes nothing. `visit` gets the full path and the file
// name and returns whether to go on; its error ends the walk and is returned.
using ObjectVisitor = std::function<Result<bool>(const std::string& path, const std::string& name)>;
[[nodiscard]] Status for_each_object_file_sorted(const std::string& folder, const ObjectVisitor& visit);

}  // namespace pellor
