#include "store.h"

#include <algorithm>
#include <set>

#include "file_ext.h"
#include "platform/file_id.h"
#include "platform/fs.h"

namespace pellor {
namespace {

bool starts_character(std::string_view s, std::size_t pos) {
  return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// The digest normally is our own lowercase hex, but read and purge paths can
// be handed one from outside: nothing in it may steer the path out of the store.
Status check_digest(std::string_view digest) {
  bool ok = digest.size() >= 4 && starts_character(digest, 2) && starts_character(digest, 4) &&
            digest.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
            digest.substr(0, 2) != ".." && digest.substr(2, 2) != "..";
  if (!ok) return fail(ErrorKind::InvalidInput, "digest is too short or malformed for an object path");
  return {};
}

template <class Visit>
void walk_objects(const std::string& folder, std::set<fs::FileId>& entered, Visit& visit) {
  // Links are followed, so a folder can be reached twice (or from inside itself).
  auto id = fs::file_id(folder);
  if (id && !entered.insert(*id).second) return;
  auto entries = fs::list_dir(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    std::string path = fs::join_path(folder, entry.name);
    if (entry.is_dir) {
      walk_objects(path, entered, visit);
    } else if (has_extension(entry.name, "m")) {
      visit(std::move(path));
    }
  }
}

}  // namespace

Result<std::string> object_rel_path(std::string_view digest) {
  if (auto s = check_digest(digest); !s) return fail(s.error());
  std::string out;
  out.reserve(digest.size() + 8);
  out.append(digest.substr(0, 2)).append("/").append(digest.substr(2, 2)).append("/");
  out.append(digest).append(".m");
  return out;
}

Result<std::string> object_path(const std::string& root, std::string_view digest) {
  if (auto s = check_digest(digest); !s) return fail(s.error());
  std::string name = std::string(digest) + ".m";
  return fs::join_path(fs::join_path(fs::join_path(root, digest.substr(0, 2)), digest.substr(2, 2)), name);
}

namespace {

// The object's bytes and every folder entry leading to it, flushed again each time:
// an earlier flush that failed (or a power cut after it) must not leave a name that
// a later pass trusts but the disk does not hold.
Status flush_object_chain(const std::string& root, const std::string& path, bool flush_file) {
  if (flush_file) {
    if (auto s = fs::sync_file(path); !s) return s;
  }
  std::string leaf = fs::parent_path(path);   // root/ab/cd
  std::string fan = fs::parent_path(leaf);    // root/ab
  for (const std::string& folder : {leaf, fan, root}) {
    if (auto s = fs::sync_dir(folder); !s) return s;
  }
  return {};
}

}  // namespace

Result<StoreOutcome> store_object(const ObjectStore& store, std::string_view digest,
                                  std::string_view bytes) {
  PELLOR_TRY(rel, object_rel_path(digest));
  PELLOR_TRY(path, object_path(store.root, digest));
  auto duplicate = [&]() -> Result<StoreOutcome> {
    if (auto s = flush_object_chain(store.root, path, true); !s) return fail(s.error());
    return StoreOutcome{StoreOutcome::Kind::Duplicate, rel};
  };
  // The name is the content's digest, so whatever already bears it holds the record.
  if (fs::stat_path(path)) return duplicate();
  if (auto s = fs::create_dirs(fs::parent_path(path)); !s) return fail(s.error());
  std::string staging = fs::join_path(store.root, kStagingDirName);
  if (auto s = fs::create_dirs(staging, 0700); !s) return fail(s.error());
  std::string encrypted;
  if (store.cipher) {
    PELLOR_TRY(e, store.cipher->encrypt_record(bytes));
    encrypted = std::move(e);
    bytes = encrypted;
  }
  AtomicWriter write = store.write_atomic;
  Status written = write ? write(path, staging, bytes) : fs::create_file_via_staging(path, staging, bytes, 0644);
  if (!written) {
    // Another pass stored the same record first.
    if (written.error().kind == ErrorKind::AlreadyExists) return duplicate();
    return fail(written.error());
  }
  // The bytes were flushed before the link; the entries leading to them now are.
  if (auto s = flush_object_chain(store.root, path, false); !s) return fail(s.error());
  return StoreOutcome{StoreOutcome::Kind::Stored, std::move(rel)};
}

Result<std::string> read_object(const ObjectStore& store, std::string_view digest) {
  PELLOR_TRY(path, object_path(store.root, digest));
  PELLOR_TRY(bytes, fs::read_file(path));
  if (!store.cipher) return bytes;
  return store.cipher->decrypt_record(bytes);
}

void collect_object_files(const std::string& folder, std::vector<std::string>& out) {
  std::set<fs::FileId> entered;
  auto visit = [&](std::string path) { out.push_back(std::move(path)); };
  walk_objects(folder, entered, visit);
}

void count_object_files(const std::string& folder, std::uint64_t& counter) {
  std::set<fs::FileId> entered;
  auto visit = [&](std::string) { ++counter; };
  walk_objects(folder, entered, visit);
}

namespace {

// false: the visitor asked to stop.
Result<bool> walk_sorted(const std::string& folder, bool top, std::set<fs::FileId>& entered,
                         const ObjectVisitor& visit) {
  auto id = fs::file_id(folder);
  if (id && !entered.insert(*id).second) return true;
  auto listed = fs::list_dir(folder);
  if (!listed) return true;
  std::vector<fs::DirEntry> entries = std::move(*listed);
  std::sort(entries.begin(), entries.end(),
            [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
  for (const auto& entry : entries) {
    if (top && entry.name == kStagingDirName) continue;
    std::string path = fs::join_path(folder, entry.name);
    Result<bool> go_on = true;
    if (entry.is_dir) {
      go_on = walk_sorted(path, false, entered, visit);
    } else if (has_extension(entry.name, "m")) {
      go_on = visit(path, entry.name);
    }
    if (!go_on || !*go_on) return go_on;
  }
  return true;
}

}  // namespace

Status for_each_object_file_sorted(const std::string& folder, const ObjectVisitor& visit) {
  std::set<fs::FileId> entered;
  PELLOR_TRY(done, walk_sorted(folder, true, entered, visit));
  (void)done;
  return {};
}

}  // namespace pellor
