#include "store.h"

#include <algorithm>
#include <set>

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

// Notes the parents of the folders from `root` upwards that do not exist yet, before
// they are made: their new entries must reach the disk, also when making them fails
// half-way.
void note_missing_parents(Env& env, const ObjectStore& store) {
  std::lock_guard guard(store.unflushed->mutex);
  auto& folders = store.unflushed->folders;
  for (std::string dir = store.root; !dir.empty() && !env.is_dir(dir);) {
    std::string parent = fs::parent_path(dir);
    std::string holder = parent.empty() ? std::string(".") : parent;
    if (std::find(folders.begin(), folders.end(), holder) == folders.end()) folders.push_back(holder);
    if (parent == dir) break;
    dir = std::move(parent);
  }
}

Status flush_unflushed_parents(Env& env, const ObjectStore& store) {
  std::lock_guard guard(store.unflushed->mutex);
  auto& folders = store.unflushed->folders;
  while (!folders.empty()) {
    // A parent we may enter but not read cannot be flushed by us; that is no failure.
    if (auto s = env.sync_dir(folders.back()); !s && s.error().kind != ErrorKind::PermissionDenied) return s;
    folders.pop_back();
  }
  return {};
}

// The object's bytes and every folder entry leading to it, flushed before the caller
// trusts the name: an earlier flush that failed (or a power cut after it) must not
// leave a name that a later pass trusts but the disk does not hold. So each handle
// flushes every folder on the way once, and again after any store that failed.
Status flush_object_chain(Env& env, const ObjectStore& store, const std::string& path, bool flush_file) {
  const std::string& root = store.root;
  if (auto s = flush_unflushed_parents(env, store); !s) return s;
  if (flush_file) {
    if (auto s = env.sync_file(path); !s) return s;
  }
  std::string leaf = fs::parent_path(path);   // root/ab/cd
  std::string fan = fs::parent_path(leaf);    // root/ab
  // The leaf gains the object's name each time; the fan-out folder and the root
  // only gain folders, flushed as they are made. The folder holding the root may
  // have gained it in a process whose flush of it failed: it is flushed once too.
  if (auto s = env.sync_dir(leaf); !s) return s;
  const std::string holder = fs::parent_path(root).empty() ? std::string(".") : fs::parent_path(root);
  for (const std::string& folder : {fan, root, holder}) {
    {
      std::lock_guard guard(store.unflushed->mutex);
      if (store.unflushed->flushed.contains(folder)) continue;
    }
    // As above, a holder we may enter but not read cannot be flushed by us.
    if (auto s = env.sync_dir(folder); !s && !(folder == holder && s.error().kind == ErrorKind::PermissionDenied))
      return s;
    std::lock_guard guard(store.unflushed->mutex);
    store.unflushed->flushed.insert(folder);
  }
  return {};
}

void forget_flushed_folders(const ObjectStore& store) {
  std::lock_guard guard(store.unflushed->mutex);
  store.unflushed->flushed.clear();
}

// Whether the object under `path` reads back as `record`, compared piece by piece
// (decrypted on the way when the store has a cipher), so a large record is not held
// a second time.
Status reads_back_as(const ObjectStore& store, Env& env, const std::string& path, std::string_view record) {
  auto differs = [&] { return fail(ErrorKind::InvalidData, path + ": does not read back as the record just stored"); };
  PELLOR_TRY(file, env.open_own(path, {.regular_only = true, .sequential = true}));
  size_t at = 0;
  auto compare = [&](std::string_view piece) -> Status {
    if (piece.size() > record.size() - at || piece != record.substr(at, piece.size())) return differs();
    at += piece.size();
    return {};
  };
  if (store.cipher) {
    if (auto s = store.cipher->decrypt_record_from(*file, compare); !s) return s;
  } else {
    std::string piece(std::min<size_t>(size_t{1} << 20, record.size() + 1), '\0');
    for (;;) {
      PELLOR_TRY(got, file->read(piece.data(), piece.size()));
      if (got == 0) break;
      if (auto s = compare(std::string_view(piece.data(), got)); !s) return s;
    }
  }
  if (at != record.size()) return differs();
  return {};
}

Result<StoreOutcome> store_object_once(const ObjectStore& store, std::string_view digest,
                                       std::string_view bytes) {
  PELLOR_TRY(rel, object_rel_path(digest));
  PELLOR_TRY(path, object_path(store.root, digest));
  Env& env = store.env ? *store.env : Env::Default();
  const std::string_view record = bytes;
  auto duplicate = [&]() -> Result<StoreOutcome> {
    // The caller deletes its copy for a duplicate, so what bears the name must hold
    // the record: a damaged object or a planted entry never takes the last good copy.
    if (auto s = reads_back_as(store, env, path, record); !s) {
      if (s.error().kind != ErrorKind::InvalidData) return fail(s.error());
      return fail(ErrorKind::InvalidData, path + ": bears the record's name but does not hold the record");
    }
    if (auto s = flush_object_chain(env, store, path, true); !s) return fail(s.error());
    return StoreOutcome{StoreOutcome::Kind::Duplicate, rel};
  };
  if (env.stat_path(path)) return duplicate();
  note_missing_parents(env, store);
  PELLOR_TRY(staging, prepare_staging_folder(env, store.root));
  if (auto s = env.create_dirs(fs::parent_path(path), kArchiveFolderMode); !s) return fail(s.error());
  // A fan-out folder another account made or may write in would let it swap
  // the object under its name after the read-back.
  for (const std::string& folder : {fs::parent_path(fs::parent_path(path)), fs::parent_path(path)})
    if (auto s = env.check_own_folder(folder); !s) return fail(s.error());
  AtomicWriter write = store.write_atomic;
  Status written;
  if (!write) {
    // Encrypted piece by piece on its way to the disk: a large record is held once.
    written = env.write_file(
        path,
        [&](const fs::ByteSink& sink) { return store.cipher ? store.cipher->encrypt_record_to(bytes, sink) : sink(bytes); },
        fs::WriteOptions::via_staging(staging, kObjectFileMode));
  } else {
    std::string encrypted;
    if (store.cipher) {
      PELLOR_TRY(e, store.cipher->encrypt_record(bytes));
      encrypted = std::move(e);
      bytes = encrypted;
    }
    written = write(path, staging, bytes);
  }
  if (!written) {
    // Another pass stored the same record first.
    if (written.error().kind == ErrorKind::AlreadyExists) return duplicate();
    return fail(written.error());
  }
  // The bytes were flushed before the link; the entries leading to them now are.
  if (auto s = flush_object_chain(env, store, path, false); !s) return fail(s.error());
  // What the name shows now is what the caller may delete its copy for: read
  // back, it must be the record.
  if (auto s = reads_back_as(store, env, path, record); !s) {
    // What this call linked is not the record: it must not stay under the
    // record's name, where a check would take it for the record.
    if (auto removed = env.remove_file(path); !removed && !removed.error().is_not_found())
      return fail(Error{s.error().kind, s.error().text + "; it could not be removed: " + removed.error().text, 0});
    return fail(Error{s.error().kind, s.error().text + "; removed", s.error().os_code});
  }
  return StoreOutcome{StoreOutcome::Kind::Stored, std::move(rel)};
}

}  // namespace

Result<StoreOutcome> store_object(const ObjectStore& store, std::string_view digest,
                                  std::string_view bytes) {
  auto outcome = store_object_once(store, digest, bytes);
  // What failed may be a folder's flush, or a folder made without one.
  if (!outcome) forget_flushed_folders(store);
  return outcome;
}

Result<std::string> prepare_staging_folder(Env& env, const std::string& root) {
  std::string staging = fs::join_path(root, kStagingDirName);
  if (!env.name_exists(staging)) {
    if (auto s = env.create_dirs(staging, 0700); !s) return fail(s.error());
  }
  // Whoever could replace this folder, or a file in it, between the flush and
  // the link could put any bytes under a record's name.
  if (auto s = env.check_own_folder(staging); !s) return fail(s.error());
  return staging;
}

Result<std::string> read_object(const ObjectStore& store, std::string_view digest) {
  PELLOR_TRY(path, object_path(store.root, digest));
  Env& env = store.env ? *store.env : Env::Default();
  if (!store.cipher) return env.read_file(path, fs::Links::Refuse);
  // Decrypted as it is read: the record is held once, not beside its stored form.
  PELLOR_TRY(file, env.open_own(path, {.regular_only = true, .sequential = true}));
  std::string out;
  if (auto size = file->size(); size && *size > 0) out.reserve(static_cast<size_t>(*size));
  auto opened = store.cipher->decrypt_record_from(*file, [&out](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  if (!opened) return fail(opened.error());
  return out;
}

Status RecordCipher::decrypt_record_from(fs::File& file, const fs::ByteSink& sink) const {
  std::string bytes;
  char buf[65536];
  for (;;) {
    PELLOR_TRY(n, file.read(buf, sizeof buf));
    if (n == 0) break;
    bytes.append(buf, n);
  }
  PELLOR_TRY(plain, decrypt_record(bytes));
  return sink(plain);
}

namespace {

struct Walk {
  const ObjectWalkRules& rules;
  const ObjectFileVisit& visit;
  std::string real_root;              // `root` with its links followed
  std::vector<fs::FileId> on_path;    // the folders from the root to the current one
  std::set<fs::FileId> through_link;  // folders entered through a link out of the root
};

Result<bool> not_seen(const Walk& walk, const std::string& path, const Error& e) {
  if (!walk.rules.strict) return true;
  return fail(with_context(e, path + ": "));
}

void alias(const Walk& walk, ObjectFile file) {
  if (walk.rules.on_alias) walk.rules.on_alias(file);
}

// Whether the link at `path` leads into the root; an error when it cannot be followed.
Result<bool> leads_into_root(const Walk& walk, const std::string& path) {
  PELLOR_TRY(real, fs::resolve_links(path));
  return fs::is_within(real, walk.real_root);
}

// false: the visitor asked to stop.
Result<bool> walk_folder(Walk& walk, const std::string& folder, const fs::FileId& id, const std::string& rel_prefix,
                         bool top, bool outside) {
  const ObjectWalkRules& rules = walk.rules;
  auto entries = fs::list_dir(folder);
  if (!entries) return not_seen(walk, folder, entries.error());
  struct Item {
    std::string key;
    std::string name;
    bool is_dir;
    bool is_link;
  };
  const bool by_key = rules.order == ObjectWalkRules::Order::ByKey;
  std::vector<Item> items;
  items.reserve(entries->size());
  for (auto& entry : *entries) {
    if (top && rules.skip_staging && entry.name == kStagingDirName) continue;
    if (!entry.is_dir && !has_extension(entry.name, "m")) continue;
    std::string key;
    if (by_key) key = rules.key(entry.name) + (entry.is_dir ? "/" : "");
    items.push_back({std::move(key), std::move(entry.name), entry.is_dir, entry.is_link});
  }
  entries->clear();
  if (by_key) {
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  } else if (rules.order == ObjectWalkRules::Order::ByName) {
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  }
  walk.on_path.push_back(id);
  for (auto& item : items) {
    ObjectFile file{fs::join_path(folder, item.name), std::move(item.name), rel_prefix + item.key,
                    outside || item.is_link};
    Result<bool> go_on = true;
    if (item.is_link) {
      // A dangling link is no folder and is handed on as a file: reading it fails.
      auto inside = leads_into_root(walk, file.path);
      if (!inside && item.is_dir) go_on = not_seen(walk, file.path, inside.error());
      if (inside && *inside) {
        alias(walk, std::move(file));
        continue;
      }
    }
    if (!go_on) return go_on;
    if (!item.is_dir) {
      go_on = walk.visit(file);
    } else if (auto child = fs::file_id(file.path); !child) {
      go_on = not_seen(walk, file.path, child.error());
    } else if (std::find(walk.on_path.begin(), walk.on_path.end(), *child) != walk.on_path.end() ||
               (file.through_link && !walk.through_link.insert(*child).second)) {
      alias(walk, std::move(file));
    } else {
      go_on = walk_folder(walk, file.path, *child, file.rel_key, false, file.through_link);
    }
    if (!go_on || !*go_on) return go_on;
  }
  walk.on_path.pop_back();
  return true;
}

}  // namespace

Status walk_object_files(const std::string& root, const ObjectWalkRules& rules, const ObjectFileVisit& visit) {
  Walk walk{rules, visit, {}, {}, {}};
  auto id = fs::file_id(root);
  if (!id && id.error().is_not_found()) return {};
  if (!id) {
    PELLOR_TRY(go_on, not_seen(walk, root, id.error()));
    (void)go_on;
    return {};
  }
  auto real = fs::resolve_links(root);
  if (!real) {
    PELLOR_TRY(go_on, not_seen(walk, root, real.error()));
    (void)go_on;
    return {};
  }
  walk.real_root = std::move(*real);
  PELLOR_TRY(done, walk_folder(walk, root, *id, "", true, false));
  (void)done;
  return {};
}

Status count_object_files(const std::string& folder, std::uint64_t& counter) {
  ObjectWalkRules rules;
  rules.strict = true;
  return walk_object_files(folder, rules, [&](ObjectFile&) -> Result<bool> {
    ++counter;
    return true;
  });
}

}  // namespace pellor
