// An Env for tests that breaks where it is told: it fails the Nth call of the
// chosen kinds, or "loses power" at that call and then puts the files back as a
// power cut would leave them. Everything else goes to the Env it wraps, so the
// code under test runs against the real file system of either platform.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace pellor::testing {

class FaultEnv : public Env {
 public:
  // Kinds of call, to be or-ed.
  enum Kind : unsigned {
    kOpen = 1u << 0,
    kRead = 1u << 1,
    kWrite = 1u << 2,  // writes and truncations
    kSync = 1u << 3,   // flushes of files and folders
    kRename = 1u << 4,
    kLink = 1u << 5,
    kRemove = 1u << 6,
    kMkdir = 1u << 7,
    kList = 1u << 8,
    kAll = (1u << 9) - 1,
  };

  explicit FaultEnv(Env& base = Env::Default()) : base_(base) {}

  // The Nth call (from 1) of `kinds` fails with `error` and does nothing; 0 breaks nothing.
  void fail_nth(unsigned kinds, std::uint64_t n, Error error);
  // At the Nth call of `kinds` the power goes: that call and every later one
  // fail ("power lost") and do nothing. recover() then drops what was not
  // flushed.
  void crash_at(unsigned kinds, std::uint64_t n);
  // A call number from 1 to `calls`, the same for the same seed on every
  // platform: a crash found at random can be replayed.
  static std::uint64_t pick(std::uint64_t seed, std::uint64_t calls);

  // Calls of the watched kinds so far (all kinds when nothing is armed).
  std::uint64_t calls() const { return calls_; }
  bool crashed() const { return crashed_; }

  // After a crash: every name created, renamed, linked or removed in a folder
  // not flushed since is put back (last first), then every file written since
  // its last flush gets back the bytes it had then (a new file: none). The env
  // is usable again afterwards, with nothing armed.
  [[nodiscard]] Status recover();

  Result<std::unique_ptr<fs::File>> open(const std::string& path, const fs::OpenOptions& options) override;
  Status create_dirs(const std::string& path, unsigned mode) override;
  Result<std::vector<fs::DirEntry>> list_dir(const std::string& path) override;
  Result<fs::FileInfo> stat_path(const std::string& path) override { return base_.stat_path(path); }
  bool exists(const std::string& path) override { return base_.exists(path); }
  bool name_exists(const std::string& path) override { return base_.name_exists(path); }
  bool is_dir(const std::string& path) override { return base_.is_dir(path); }
  Status remove_file(const std::string& path) override;
  Status rename_path(const std::string& from, const std::string& to) override;
  Status link_new(const std::string& from, const std::string& to) override;
  Status check_name_free(const std::string& path) override { return base_.check_name_free(path); }
  Status adopt_folder_access(const std::string& path) override { return base_.adopt_folder_access(path); }
  Status check_own_folder(const std::string& path) override { return base_.check_own_folder(path); }
  Result<fs::PathFacts> path_facts(const std::string& path) override { return base_.path_facts(path); }
  Result<fs::PinnedFolder> make_pinned_folder(const std::string& path, unsigned mode) override {
    return base_.make_pinned_folder(path, mode);
  }
  Status set_mode(const std::string& path, unsigned mode) override { return base_.set_mode(path, mode); }
  Result<std::string> resolve_links(const std::string& path) override { return base_.resolve_links(path); }
  Result<fs::FileId> file_id(const std::string& path) override { return base_.file_id(path); }
  Result<fs::FileAccess> get_file_access(const std::string& path) override { return base_.get_file_access(path); }
  Status set_file_access(const std::string& path, const fs::FileAccess& access) override {
    return base_.set_file_access(path, access);
  }
  bool is_not_permitted(const Error& e) override { return base_.is_not_permitted(e); }
  Status make_private(const std::string& path) override { return base_.make_private(path); }
  Result<std::string> readers_beyond_owner(const std::string& path) override {
    return base_.readers_beyond_owner(path);
  }
  Result<std::string> foreign_control(const std::string& path) override { return base_.foreign_control(path); }
  std::uint32_t process_id() override { return base_.process_id(); }
  std::optional<std::uint32_t> effective_user() override { return base_.effective_user(); }
  std::string account_name(std::uint32_t id) override { return base_.account_name(id); }
  bool process_alive(std::uint32_t pid) override { return base_.process_alive(pid); }
  std::optional<std::string> get_env(const std::string& name) override { return base_.get_env(name); }
  std::optional<std::string> executable_path() override { return base_.executable_path(); }
  std::uint64_t unix_time_nanos() override { return base_.unix_time_nanos(); }
  std::uint64_t monotonic_nanos() override { return base_.monotonic_nanos(); }
  void sleep_millis(std::uint64_t ms) override { base_.sleep_millis(ms); }
  Status random_bytes(std::span<unsigned char> out) override { return base_.random_bytes(out); }

  // For the open files: whether this call goes ahead, and the bookkeeping of
  // what a power cut would undo.
  [[nodiscard]] Status check(Kind kind);
  void note_write(const std::string& path);
  void note_sync(const std::string& path, bool folder);

 private:
  // A change of names that a power cut undoes until its folder is flushed.
  struct NameChange {
    enum class What { Created, Renamed, Linked, Removed } what;
    std::string path;                     // the name made, or removed
    std::string from;                     // Renamed / Linked: the old name
    std::optional<std::string> replaced;  // bytes under `path` before (Renamed, Removed)
  };
  void note_name_change(NameChange change);
  void move_durable(const std::string& from, const std::string& to);
  std::optional<std::string> snapshot(const std::string& path);

  Env& base_;
  unsigned kinds_ = kAll;
  std::uint64_t trigger_ = 0;
  bool crash_ = false;
  Error error_;
  std::uint64_t calls_ = 0;
  bool crashed_ = false;
  std::vector<NameChange> pending_names_;
  // The bytes at its last flush of every file written since, by its present name.
  std::map<std::string, std::string> durable_;
};

}  // namespace pellor::testing
