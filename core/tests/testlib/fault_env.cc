/*
 * Wraps another Env so tests can fail a chosen call or cut the power, then roll the file system
 * back. Every call that can fault, including those made through the FaultFile handles that open
 * returns, first asks check, which counts calls of the armed kinds and fails the Nth one. Each
 * written file's bytes as of its last flush are kept in durable_, and name changes wait in
 * pending_names_ until their folder is flushed. recover undoes the pending names newest first,
 * then writes the kept bytes back.
 */
#include "fault_env.h"

#include <filesystem>
#include <utility>

namespace pellor::testing {

namespace {

// The error every call returns once the power has been cut.
Error power_lost() { return Error{ErrorKind::Other, "power lost", 0}; }

// An open file whose calls go through the env's checks and bookkeeping.
class FaultFile : public fs::File {
 public:
  // path books writes and flushes under the name given to open; folder marks a handle whose flush
  // commits the name changes inside that folder.
  FaultFile(FaultEnv& env, std::unique_ptr<fs::File> file, std::string path, bool folder)
      : env_(env), file_(std::move(file)), path_(std::move(path)), folder_(folder) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (auto s = env_.check(FaultEnv::kRead); !s) return fail(s.error());
    return file_->read(buf, n);
  }
  Result<size_t> read_at(std::uint64_t offset, char* buf, size_t n) override {
    if (auto s = env_.check(FaultEnv::kRead); !s) return fail(s.error());
    return file_->read_at(offset, buf, n);
  }
  Result<size_t> write_some(std::string_view data) override {
    if (auto s = env_.check(FaultEnv::kWrite); !s) return fail(s.error());
    // Booked before the write goes through, so the snapshot still holds the bytes from before it.
    env_.note_write(path_);
    return file_->write_some(data);
  }
  Status write_at(std::uint64_t offset, std::string_view data) override {
    if (auto s = env_.check(FaultEnv::kWrite); !s) return s;
    env_.note_write(path_);
    return file_->write_at(offset, data);
  }
  // Size and the calls below go straight through: they are never counted or failed.
  Result<std::uint64_t> size() override { return file_->size(); }
  Status truncate(std::uint64_t size) override {
    if (auto s = env_.check(FaultEnv::kWrite); !s) return s;
    env_.note_write(path_);
    return file_->truncate(size);
  }
  Status sync() override {
    if (auto s = env_.check(FaultEnv::kSync); !s) return s;
    // The flush is booked only after the real one succeeds, so a failed flush leaves the file or
    // folder still undoable.
    if (auto s = file_->sync(); !s) return s;
    env_.note_sync(path_, folder_);
    return {};
  }
  Status give_owner(std::uint32_t user, std::uint32_t group, unsigned mode) override {
    return file_->give_owner(user, group, mode);
  }
  Status lock_exclusive() override { return file_->lock_exclusive(); }
  Result<bool> try_lock_exclusive() override { return file_->try_lock_exclusive(); }
  bool is_regular() const override { return file_->is_regular(); }
  Result<fs::FileIdentity> identity() override { return file_->identity(); }
  Status close() override { return file_->close(); }

 private:
  FaultEnv& env_;
  std::unique_ptr<fs::File> file_;
  std::string path_;
  bool folder_;
};

// Builds the path from its bytes read as UTF-8 rather than in the platform's narrow encoding.
std::filesystem::path native(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

// Rearming also restarts the count, so n counts from the next watched call.
void FaultEnv::fail_nth(unsigned kinds, std::uint64_t n, Error error) {
  kinds_ = kinds;
  trigger_ = n;
  crash_ = false;
  error_ = std::move(error);
  calls_ = 0;
}

void FaultEnv::crash_at(unsigned kinds, std::uint64_t n) {
  fail_nth(kinds, n, power_lost());
  crash_ = true;
}

std::uint64_t FaultEnv::pick(std::uint64_t seed, std::uint64_t calls) {
  // splitmix64: the same number on every platform and standard library.
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  // calls == 0 gives 0, which arms nothing; otherwise the result runs from 1 to calls, e.g. calls
  // 5 gives z % 5 + 1.
  return calls == 0 ? 0 : z % calls + 1;
}

Status FaultEnv::check(Kind kind) {
  if (crashed_) return fail(power_lost());
  if (!(kind & kinds_)) return {};
  ++calls_;
  // Under fail_nth, calls after the Nth go ahead again; only a crash keeps failing.
  if (trigger_ == 0 || calls_ != trigger_) return {};
  if (crash_) {
    crashed_ = true;
    return fail(power_lost());
  }
  return fail(error_);
}

std::optional<std::string> FaultEnv::snapshot(const std::string& path) {
  auto bytes = base_.read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void FaultEnv::note_write(const std::string& path) {
  // The bytes before the first write since the last flush are what a power cut leaves.
  if (!durable_.contains(path)) durable_[path] = snapshot(path).value_or(std::string());
}

void FaultEnv::note_sync(const std::string& path, bool folder) {
  // A file's flush makes its present bytes durable, so its record is dropped.
  if (!folder) {
    durable_.erase(path);
    return;
  }
  // A folder's flush commits every pending name change made directly inside it.
  std::erase_if(pending_names_, [&](const NameChange& c) { return fs::parent_path(c.path) == path; });
}

void FaultEnv::note_name_change(NameChange change) { pending_names_.push_back(std::move(change)); }

void FaultEnv::move_durable(const std::string& from, const std::string& to) {
  auto it = durable_.find(from);
  if (it == durable_.end()) return;
  auto bytes = std::move(it->second);
  durable_.erase(it);
  durable_[to] = std::move(bytes);
}

Result<std::unique_ptr<fs::File>> FaultEnv::open(const std::string& path, const fs::OpenOptions& options) {
  if (auto s = check(kOpen); !s) return fail(s.error());
  const bool creates = options.create != fs::OpenOptions::Create::Existing && !base_.name_exists(path);
  // Truncating an existing file loses bytes, so it is booked as a write; a new file has none to
  // keep.
  if (options.truncate && !creates) note_write(path);
  PELLOR_TRY(file, base_.open(path, options));
  // Booked only after the open succeeds, so recover never removes a name that was never made.
  if (creates) note_name_change({NameChange::What::Created, path, {}, std::nullopt});
  return std::unique_ptr<fs::File>(std::make_unique<FaultFile>(*this, std::move(file), path, options.folder));
}

// Folder by folder, as the real one works: each is made, then flushed into its
// parent, and either step may fail or meet the power cut.
Status FaultEnv::create_dirs(const std::string& path, unsigned mode) {
  std::vector<std::string> made;
  // Walks up from path gathering the missing folders, deepest first; the parent_path check stops
  // at a root that is its own parent.
  for (std::string p = path; !p.empty() && !base_.name_exists(p); p = fs::parent_path(p)) {
    made.push_back(p);
    if (fs::parent_path(p) == p) break;
  }
  // Nothing is missing, so the call goes to the base Env without a check.
  if (made.empty()) return base_.create_dirs(path, mode);
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (auto s = check(kMkdir); !s) return s;
    if (auto s = base_.create_dirs(*it, mode); !s) return s;
    note_name_change({NameChange::What::Created, *it, {}, {}});
    // As the real one: a parent we may enter but not read is left unflushed.
    if (auto s = check(kSync); !s) {
      // The folder's name stays pending, so recover removes it after a crash.
      if (s.error().kind == ErrorKind::PermissionDenied) continue;
      return s;
    }
    note_sync(fs::parent_path(*it), true);
  }
  return {};
}

Result<std::vector<fs::DirEntry>> FaultEnv::list_dir(const std::string& path) {
  if (auto s = check(kList); !s) return fail(s.error());
  return base_.list_dir(path);
}

Status FaultEnv::remove_file(const std::string& path) {
  if (auto s = check(kRemove); !s) return s;
  auto before = snapshot(path);
  if (auto s = base_.remove_file(path); !s) return s;
  note_name_change({NameChange::What::Removed, path, {}, std::move(before)});
  return {};
}

Status FaultEnv::rename_path(const std::string& from, const std::string& to) {
  if (auto s = check(kRename); !s) return s;
  // The bytes the rename replaces at the target, if any, for recover to put back.
  auto before = snapshot(to);
  if (auto s = base_.rename_path(from, to); !s) return s;
  note_name_change({NameChange::What::Renamed, to, from, std::move(before)});
  // Keeps an unflushed file's record under its new name, since records are looked up by present
  // name.
  move_durable(from, to);
  return {};
}

Status FaultEnv::link_new(const std::string& from, const std::string& to) {
  if (auto s = check(kLink); !s) return s;
  if (auto s = base_.link_new(from, to); !s) return s;
  note_name_change({NameChange::What::Linked, to, from, std::nullopt});
  move_durable(from, to);
  return {};
}

Status FaultEnv::recover() {
  // Returns to the unarmed state; the restoring calls below go to the base Env directly and are
  // never checked.
  crashed_ = false;
  trigger_ = 0;
  kinds_ = kAll;
  auto put_back = [&](const std::string& path, const std::string& bytes) {
    return base_.write_file(path, bytes, fs::WriteOptions::in_place());
  };
  // Newest first, so a name changed several times ends at its oldest state.
  for (auto it = pending_names_.rbegin(); it != pending_names_.rend(); ++it) {
    const NameChange& c = *it;
    switch (c.what) {
      case NameChange::What::Created: {
        // A folder's entry not flushed into its parent can go with all below it,
        // however well what lies below was flushed.
        std::error_code ec;
        std::filesystem::remove_all(native(c.path), ec);
        // Records for files inside the removed folder are dropped, since those files are gone.
        std::erase_if(durable_, [&](const auto& d) { return fs::is_within(d.first, c.path); });
        break;
      }
      case NameChange::What::Renamed:
      case NameChange::What::Linked:
        // Moves the name back, carries any bytes record with it, then restores what the name held
        // before.
        if (auto s = base_.rename_path(c.path, c.from); !s) return s;
        move_durable(c.path, c.from);
        if (c.replaced) {
          if (auto s = put_back(c.path, *c.replaced); !s) return s;
        }
        break;
      case NameChange::What::Removed:
        if (c.replaced) {
          if (auto s = put_back(c.path, *c.replaced); !s) return s;
        }
        break;
    }
  }
  pending_names_.clear();
  // Bytes are restored after the names, so each record lands on the file's restored name.
  for (const auto& [path, bytes] : durable_) {
    // A file missing after the name rollback is not made again.
    if (!base_.exists(path)) continue;
    if (auto s = put_back(path, bytes); !s) return s;
  }
  durable_.clear();
  return {};
}

}  // namespace pellor::testing
