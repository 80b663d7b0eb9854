#include "store.h"

#include <algorithm>

#include "file_ext.h"
#include "platform/env.h"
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

// Folders on the path from the walk's root to the current folder: links are
// followed, and only a link to one of these would make the walk endless. A
// folder reached twice through an alias is walked twice, so no alias can
// shadow the real folder.
using Ancestors = std::vector<fs::FileId>;

bool is_ancestor(const Ancestors& ancestors, const fs::FileId& id) {
  return std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end();
}

// `strict`: a folder that cannot be listed or identified ends the walk with
// its error; otherwise it contributes nothing.
template <class Visit>
Status walk_objects(const std::string& folder, bool top, bool strict, Ancestors& ancestors, Visit& visit) {
  auto problem = [&](const Error& e) -> Status {
    if (!strict || (top && e.is_not_found())) return {};
    return fail(with_context(e, folder + ": "));
  };
  auto id = fs::file_id(folder);
  if (!id) return problem(id.error());
  if (is_ancestor(ancestors, *id)) return {};
  auto entries = fs::list_dir(folder);
  if (!entries) return problem(entries.error());
  ancestors.push_back(*id);
  for (const auto& entry : *entries) {
    if (top && entry.name == kStagingDirName) continue;
    std::string path = fs::join_path(folder, entry.name);
    if (entry.is_dir) {
      if (auto s = walk_objects(path, false, strict, ancestors, visit); !s) return s;
    } else if (has_extension(entry.name, "m")) {
      visit(std::move(path));
    }
  }
  ancestors.pop_back();
  return {};
}

Status walk_in_order(const std::string& folder, const std::string& rel_prefix, bool top, Ancestors& ancestors,
                     const ObjectKey& key, const ObjectVisit& visit) {
  auto problem = [&](const Error& e) -> Status {
    if (top && e.is_not_found()) return {};
    return fail(with_context(e, folder + ": "));
  };
  auto id = fs::file_id(folder);
  if (!id) return problem(id.error());
  if (is_ancestor(ancestors, *id)) return {};
  auto entries = fs::list_dir(folder);
  if (!entries) return problem(entries.error());
  struct Item {
    std::string key;
    std::string name;
    bool is_dir;
  };
  std::vector<Item> items;
  items.reserve(entries->size());
  for (auto& entry : *entries) {
    if (top && entry.name == kStagingDirName) continue;
    if (entry.is_dir) {
      items.push_back({key(entry.name) + "/", std::move(entry.name), true});
    } else if (has_extension(entry.name, "m")) {
      items.push_back({key(entry.name), std::move(entry.name), false});
    }
  }
  entries->clear();
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  ancestors.push_back(*id);
  for (auto& item : items) {
    std::string path = fs::join_path(folder, item.name);
    Status s = item.is_dir ? walk_in_order(path, rel_prefix + item.key, false, ancestors, key, visit)
                           : visit(std::move(path), rel_prefix + item.key);
    if (!s) return s;
  }
  ancestors.pop_back();
  return {};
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
  Env& env = store.env ? *store.env : Env::Default();
  Status written = write ? write(path, staging, bytes) : env.write_file(path, bytes, fs::WriteOptions::via_staging(staging));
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
  Ancestors ancestors;
  auto visit = [&](std::string path) { out.push_back(std::move(path)); };
  (void)walk_objects(folder, true, false, ancestors, visit);
}

void count_object_files(const std::string& folder, std::uint64_t& counter) {
  Ancestors ancestors;
  auto visit = [&](std::string) { ++counter; };
  (void)walk_objects(folder, true, false, ancestors, visit);
}

Result<std::vector<std::string>> list_object_files(const std::string& folder) {
  Ancestors ancestors;
  std::vector<std::string> out;
  auto visit = [&](std::string path) { out.push_back(std::move(path)); };
  if (auto s = walk_objects(folder, true, true, ancestors, visit); !s) return fail(s.error());
  return out;
}

Status walk_object_files_in_order(const std::string& folder, const ObjectKey& key, const ObjectVisit& visit) {
  Ancestors ancestors;
  return walk_in_order(folder, "", true, ancestors, key, visit);
}

namespace {

// false: the visitor asked to stop.
Result<bool> walk_sorted(const std::string& folder, bool top, Ancestors& ancestors, const ObjectVisitor& visit) {
  auto id = fs::file_id(folder);
  if (!id || is_ancestor(ancestors, *id)) return true;
  auto listed = fs::list_dir(folder);
  if (!listed) return true;
  ancestors.push_back(*id);
  std::vector<fs::DirEntry> entries = std::move(*listed);
  std::sort(entries.begin(), entries.end(),
            [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
  for (const auto& entry : entries) {
    if (top && entry.name == kStagingDirName) continue;
    std::string path = fs::join_path(folder, entry.name);
    Result<bool> go_on = true;
    if (entry.is_dir) {
      go_on = walk_sorted(path, false, ancestors, visit);
    } else if (has_extension(entry.name, "m")) {
      go_on = visit(path, entry.name);
    }
    if (!go_on || !*go_on) return go_on;
  }
  ancestors.pop_back();
  return true;
}

}  // namespace

Status for_each_object_file_sorted(const std::string& folder, const ObjectVisitor& visit) {
  Ancestors ancestors;
  PELLOR_TRY(done, walk_sorted(folder, true, ancestors, visit));
  (void)done;
  return {};
}

}  // namespace pellor
