// The portable part of Env: the one write, appends, whole reads, locks and
// flushes built on Env::open, and the free functions that go to Env::Default().
#include "platform/env.h"

#include <algorithm>

#include "platform/os.h"
#include "platform/temp_name.h"

namespace pellor {

using fs::OpenOptions;
using fs::WriteOptions;

Result<Env::TempFile> Env::create_temp_file(const std::string& near, const WriteOptions& write) {
  // A name no one can predict or hold, created exclusively and never through a
  // link: a file or link planted beside the target is never opened. The umask
  // must not decide who may read an export or a manifest.
  const OpenOptions options{.access = OpenOptions::Access::Write,
                            .create = OpenOptions::Create::New,
                            .mode = write.mode,
                            .exact_mode = true,
                            .refuse_links = true,
                            .secret = write.secret,
                            .security = write.security};
  for (int attempt = 0;; ++attempt) {
    PELLOR_TRY(tmp, private_temp_path(near));
    auto file = open(tmp, options);
    if (file) return TempFile{std::move(*file), std::move(tmp)};
    if (file.error().kind != ErrorKind::AlreadyExists || attempt >= 16) return fail(file.error());
  }
}

Result<fs::WritableFile> Env::begin_write(const std::string& path, const WriteOptions& options) {
  if (options.how == WriteOptions::How::InPlace) {
    PELLOR_TRY(file, open(path, {.access = OpenOptions::Access::Write,
                                 .create = OpenOptions::Create::OrCreate,
                                 .truncate = true,
                                 .mode = options.mode,
                                 .no_wait = true}));
    return fs::WritableFile(*this, std::move(file), std::string(), options);
  }
  const std::string near = options.how == WriteOptions::How::ViaStaging
                               ? fs::join_path(options.staging_dir, fs::file_name(path))
                               : path;
  PELLOR_TRY(temp, create_temp_file(near, options));
  if (options.owner) {
    if (auto s = temp.file->give_owner(options.owner->user, options.owner->group, options.mode); !s) {
      temp.file.reset();
      (void)remove_file(temp.path);
      return fail(s.error());
    }
  }
  return fs::WritableFile(*this, std::move(temp.file), std::move(temp.path), options);
}

Status Env::write_file(const std::string& path, std::string_view data, const WriteOptions& options) {
  return write_file(path, [data](const fs::ByteSink& sink) { return sink(data); }, options);
}

Status Env::write_file(const std::string& path, const fs::ByteProducer& produce, const WriteOptions& options) {
  // A process killed half-way leaves no empty or short file under a name that
  // must be free for others to trust; a taken name costs no private file.
  if (options.how == WriteOptions::How::Exclusive) {
    if (auto s = check_name_free(path); !s) return s;
  }
  PELLOR_TRY(file, begin_write(path, options));
  const fs::ByteSink sink = [&file](std::string_view piece) { return file.append(piece); };
  if (auto s = produce(sink); !s) return s;
  return file.publish(path);
}

Result<std::unique_ptr<fs::File>> Env::open_own(const std::string& path, OpenOptions options) {
  options.refuse_links = true;
  options.regular_only = true;
  auto file = open(path, options);
  if (file) return file;
  Error e = std::move(file).error();
  if (e.kind == ErrorKind::InvalidInput) return fail(with_context(std::move(e), path + ": "));
  // A folder, or a FIFO without a reader refused before it could be looked at.
  if (!e.is_not_found()) {
    if (auto info = stat_path(path); info && !info->is_file)
      return fail(ErrorKind::InvalidInput, path + (info->is_dir ? ": a folder, not a regular file" : ": not a regular file"));
  }
  return fail(std::move(e));
}

Status Env::append_file(const std::string& path, std::string_view data, const fs::AppendOptions& options) {
  bool created = false;
  auto opened = open_own(path, {.access = OpenOptions::Access::Append});
  if (!opened && opened.error().is_not_found()) {
    // Private whatever the umask: these files hold what the archived mail says.
    opened = open_own(path, {.access = OpenOptions::Access::Append,
                             .create = OpenOptions::Create::New,
                             .mode = 0600,
                             .exact_mode = true});
    created = static_cast<bool>(opened);
    // Another appender created it first.
    if (!opened && opened.error().kind == ErrorKind::AlreadyExists)
      opened = open_own(path, {.access = OpenOptions::Access::Append});
  }
  if (!opened) return fail(opened.error());
  fs::File& file = **opened;
  // One write call: append access makes it land whole at the end, never interleaved.
  PELLOR_TRY(n, file.write_some(data));
  if (n != data.size()) {
    // A short write (full disk, size limit) must not leave a cut line behind for the
    // next append to be glued onto: the rest gives the real error, then the bytes
    // of this write go.
    auto end = file.size();
    if (auto s = file.write_all(data.substr(n)); !s) {
      if (end && *end >= n) (void)file.truncate(*end - n);
      return s;
    }
  }
  if (options.durable) {
    if (auto s = file.sync(); !s) return s;
  }
  if (auto s = file.close(); !s) return s;
  if (options.durable && created) return sync_dir(fs::parent_path(path));
  return {};
}

Result<std::string> Env::read_file(const std::string& path, fs::Links links) {
  const OpenOptions options{.regular_only = true, .single_link = links == fs::Links::Single, .sequential = true};
  PELLOR_TRY(file, links == fs::Links::Follow ? open(path, options) : open_own(path, options));
  std::string out;
  if (auto size = file->size(); size && *size > 0) out.reserve(static_cast<size_t>(*size));
  char buf[65536];
  for (;;) {
    PELLOR_TRY(n, file->read(buf, sizeof buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

namespace {

constexpr OpenOptions kLockFileOptions{.access = OpenOptions::Access::ReadWrite,
                                       .create = OpenOptions::Create::OrCreate,
                                       .mode = 0600};

// Tries the lock of `file` until the monotonic clock reaches `deadline`.
Result<bool> wait_for_lock(Env& env, fs::File& file, std::uint64_t deadline) {
  std::uint64_t pause = 1;
  for (;;) {
    PELLOR_TRY(held, file.try_lock_exclusive());
    if (held) return true;
    if (env.monotonic_nanos() >= deadline) return false;
    env.sleep_millis(pause);
    pause = std::min<std::uint64_t>(pause * 2, 100);
  }
}

}  // namespace

Result<os::FileLock> Env::lock_file(const std::string& path, std::uint64_t wait_millis) {
  // A holder that never lets go (another account's process, a hung command)
  // must not hang every later command without a word.
  const std::uint64_t deadline = monotonic_nanos() + wait_millis * 1000000ull;
  // The lock itself is not fair: a holder that lets go and takes it again at once
  // would keep a waiter out for as long as it goes on. So every taker first takes
  // `<lock>.queue`, and holds it only until it has the lock: one that comes back
  // finds the waiter there and waits behind it.
  // Every failure names the file it met: the queue or the lock itself.
  const std::string queue_path = path + ".queue";
  auto queue = open_own(queue_path, kLockFileOptions);
  if (!queue) return fail(with_path(queue.error(), queue_path));
  auto file = open_own(path, kLockFileOptions);
  if (!file) return fail(with_path(file.error(), path));
  auto in_line = wait_for_lock(*this, **queue, deadline);
  if (!in_line) return fail(with_path(in_line.error(), queue_path));
  const std::string* held_by_other = &queue_path;
  if (*in_line) {
    auto held = wait_for_lock(*this, **file, deadline);
    if (!held) return fail(with_path(held.error(), path));
    if (*held) return os::FileLock(std::move(*file));
    held_by_other = &path;
  }
  return fail(ErrorKind::TimedOut,
              *held_by_other + ": held by another process (waited " + std::to_string(wait_millis / 1000) + " s)");
}

Result<std::optional<os::FileLock>> Env::try_lock_file(const std::string& path) {
  PELLOR_TRY(file, open_own(path, kLockFileOptions));
  PELLOR_TRY(taken, file->try_lock_exclusive());
  if (!taken) return std::optional<os::FileLock>{};
  return std::optional<os::FileLock>(os::FileLock(std::move(file)));
}

Status Env::sync_dir(const std::string& path) {
  PELLOR_TRY(file, open(path.empty() ? std::string(".") : path,
                        {.access = OpenOptions::Access::Flush, .folder = true}));
  return file->sync();
}

Status Env::sync_file(const std::string& path) {
  // no_wait: a FIFO planted under the name must not hang the flush.
  PELLOR_TRY(file, open(path, {.access = OpenOptions::Access::Flush, .no_wait = true}));
  return file->sync();
}

namespace fs {

Result<std::string> read_file(const std::string& path, Links links) { return Env::Default().read_file(path, links); }
Status write_file(const std::string& path, std::string_view data, const WriteOptions& options) {
  return Env::Default().write_file(path, data, options);
}
Status write_file(const std::string& path, const ByteProducer& produce, const WriteOptions& options) {
  return Env::Default().write_file(path, produce, options);
}
Result<std::string> resolve_links(const std::string& path) { return Env::Default().resolve_links(path); }
bool is_within(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || is_separator(path[folder.size()]) ||
         (!folder.empty() && is_separator(folder.back()));
}
Status append_file(const std::string& path, std::string_view data, const AppendOptions& options) {
  return Env::Default().append_file(path, data, options);
}
Status create_dirs(const std::string& path, unsigned mode) { return Env::Default().create_dirs(path, mode); }
Result<std::vector<DirEntry>> list_dir(const std::string& path) { return Env::Default().list_dir(path); }
Result<FileInfo> stat_path(const std::string& path) { return Env::Default().stat_path(path); }
bool exists(const std::string& path) { return Env::Default().exists(path); }
bool name_exists(const std::string& path) { return Env::Default().name_exists(path); }
bool is_dir(const std::string& path) { return Env::Default().is_dir(path); }
Status remove_file(const std::string& path) { return Env::Default().remove_file(path); }
bool is_not_permitted(const Error& e) { return Env::Default().is_not_permitted(e); }
Status rename_path(const std::string& from, const std::string& to) { return Env::Default().rename_path(from, to); }
Status sync_dir(const std::string& path) { return Env::Default().sync_dir(path); }
Status sync_file(const std::string& path) { return Env::Default().sync_file(path); }
Status set_mode(const std::string& path, unsigned mode) { return Env::Default().set_mode(path, mode); }
Result<FileId> file_id(const std::string& path) { return Env::Default().file_id(path); }
Result<FileAccess> get_file_access(const std::string& path) { return Env::Default().get_file_access(path); }
Status set_file_access(const std::string& path, const FileAccess& access) {
  return Env::Default().set_file_access(path, access);
}
Status make_private(const std::string& path) { return Env::Default().make_private(path); }
Result<std::string> readers_beyond_owner(const std::string& path) { return Env::Default().readers_beyond_owner(path); }
Result<std::string> foreign_control(const std::string& path) { return Env::Default().foreign_control(path); }

}  // namespace fs

namespace os {

Result<FileLock> lock_file_exclusive(const std::string& path) { return Env::Default().lock_file(path); }
Result<std::optional<FileLock>> try_lock_file_exclusive(const std::string& path) {
  return Env::Default().try_lock_file(path);
}
std::uint64_t unix_time_nanos() { return Env::Default().unix_time_nanos(); }
std::uint64_t monotonic_nanos() { return Env::Default().monotonic_nanos(); }
void sleep_millis(std::uint64_t ms) { Env::Default().sleep_millis(ms); }
std::uint32_t process_id() { return Env::Default().process_id(); }
std::optional<std::uint32_t> effective_user() { return Env::Default().effective_user(); }
std::optional<std::string> executable_path() { return Env::Default().executable_path(); }
std::optional<std::string> get_env(const std::string& name) { return Env::Default().get_env(name); }
Status random_bytes(std::span<unsigned char> out) { return Env::Default().random_bytes(out); }

}  // namespace os
}  // namespace pellor
