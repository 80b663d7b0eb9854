#include "platform/win32_util.h"

#include <aclapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/temp_name.h"
#include "platform/os.h"
#include "platform/win_path.h"

namespace pellor::fs {
namespace {

using os::last_os_error;
using win32::int_to_handle;
using win32::open_file;
using win32::widen;

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  Status close_checked() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return fail(last_os_error());
    return {};
  }

 private:
  HANDLE h_;
};

Status flush(HANDLE h) {
  if (!FlushFileBuffers(h)) return fail(last_os_error());
  return {};
}

std::string dir_of(const std::string& path) {
  std::string parent = parent_path(path);
  return parent.empty() ? std::string(".") : parent;
}

// A deleted file keeps its name until the last handle on it closes; moving it
// to a private name first frees the name at once, as unlink does on POSIX.
Status delete_path(const std::string& path) {
  PELLOR_TRY(wide, widen(path));
  unsigned char rnd[8];
  const DWORD attr = GetFileAttributesW(wide.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0 && os::random_bytes(rnd)) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%u-%02x%02x%02x%02x%02x%02x%02x%02x.deleted", os::process_id(), rnd[0],
                  rnd[1], rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
    const std::string parent = parent_path(path);
    const std::string aside = parent.empty() ? std::string("x") + suffix : join_path(parent, std::string("x") + suffix);
    auto waside = widen(aside);
    if (waside && MoveFileExW(wide.c_str(), waside->c_str(), 0)) {
      if (DeleteFileW(waside->c_str())) return {};
      Error e = last_os_error();
      // Put it back rather than leave it under a name no one knows.
      (void)MoveFileExW(waside->c_str(), wide.c_str(), 0);
      return fail(std::move(e));
    }
  }
  if (!DeleteFileW(wide.c_str())) return fail(last_os_error());
  return {};
}

// Renaming over a file another process holds open fails on Windows until that
// handle is closed; a reader is normally done within moments.
Status move_file(const std::string& from, const std::string& to, DWORD flags) {
  PELLOR_TRY(wfrom, widen(from));
  PELLOR_TRY(wto, widen(to));
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 50)
      return fail(os::os_error(static_cast<int>(err)));
    Sleep(20);
  }
}

Result<DWORD> attributes(const std::string& path) {
  PELLOR_TRY(wide, widen(path.empty() ? std::string(".") : path));
  DWORD a = GetFileAttributesW(wide.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return fail(last_os_error());
  return a;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  Handle h(open_file(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN));
  if (!h.ok()) return fail(last_os_error());
  // A pipe or a device could hang the reader or never end.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(ErrorKind::InvalidInput, "not a regular file");
  LARGE_INTEGER size{};
  std::string out;
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return fail(last_os_error());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<TempFile> create_temp_file(const std::string& path, unsigned) {
  // A name no one can predict, created exclusively (CREATE_NEW never opens an
  // existing file or follows a link). Access comes from the folder's ACL.
  for (int attempt = 0;; ++attempt) {
    PELLOR_TRY(tmp, private_temp_path(path));
    HANDLE h = open_file(tmp, GENERIC_WRITE, CREATE_NEW);
    if (h != INVALID_HANDLE_VALUE) return TempFile{win32::handle_to_int(h), std::move(tmp)};
    const DWORD err = GetLastError();
    if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt >= 16)
      return fail(os::os_error(static_cast<int>(err)));
  }
}

Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  PELLOR_TRY(temp, create_temp_file(path, mode));
  Handle h(int_to_handle(temp.fd));
  auto cleanup = [&](Error e) -> Status {
    (void)delete_path(temp.path);
    return fail(std::move(e));
  };
  if (auto s = win32::write_all(h.get(), data); !s) return cleanup(s.error());
  if (auto s = flush(h.get()); !s) return cleanup(s.error());
  if (auto s = h.close_checked(); !s) return cleanup(s.error());
  if (auto s = move_file(temp.path, path, MOVEFILE_REPLACE_EXISTING); !s) return cleanup(s.error());
  return sync_dir(dir_of(path));
}

Status write_file_atomic(const std::string& path, const std::string& tmp_path, std::string_view data) {
  (void)tmp_path;
  return write_file_atomic(path, data, 0644);
}

// Windows files carry no POSIX owner: a new file takes the folder's ACL, which
// is what keeps the owner of a replaced file here.
Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode, const FileOwner&) {
  return write_file_atomic(path, data, mode);
}

Status write_file_in_place(const std::string& path, std::string_view data, unsigned) {
  // OPEN_ALWAYS then truncation keeps the file's own ACL and attributes, as
  // O_TRUNC keeps owner and mode; a device or pipe stays what it is.
  Handle h(open_file(path, GENERIC_WRITE, OPEN_ALWAYS));
  if (!h.ok()) return fail(last_os_error());
  const bool disk = GetFileType(h.get()) == FILE_TYPE_DISK;
  if (disk) {
    FILE_END_OF_FILE_INFO eof{};
    if (!SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &eof, sizeof eof)) return fail(last_os_error());
  }
  if (auto s = win32::write_all(h.get(), data); !s) return s;
  if (disk) {
    if (auto s = flush(h.get()); !s) return s;
  }
  return h.close_checked();
}

Result<std::string> resolve_links(const std::string& path) {
  Handle h(open_file(path.empty() ? std::string(".") : path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!h.ok()) return fail(last_os_error());
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return fail(last_os_error());
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n + 1, L'\0');
  }
  // "\\?\C:\x" is "C:\x"; "\\?\UNC\host\share" is "\\host\share".
  if (buf.starts_with(L"\\\\?\\UNC\\")) buf = L"\\\\" + buf.substr(8);
  else if (buf.starts_with(L"\\\\?\\")) buf = buf.substr(4);
  return win32::narrow(buf);
}

Status write_new_file_streamed(const std::string& path, const ByteProducer& produce, unsigned mode,
                               std::optional<Error>& not_removed) {
  PELLOR_TRY(temp, create_temp_file(path, mode));
  Handle h(int_to_handle(temp.fd));
  // Every way out before the rename removes the temporary file, a throw included.
  struct TempRemover {
    Handle& h;
    const std::string& path;
    bool armed = true;
    ~TempRemover() {
      if (!armed) return;
      if (h.ok()) (void)h.close_checked();
      (void)delete_path(path);
    }
  } remover{h, temp.path};
  const ByteSink sink = [&h](std::string_view piece) { return win32::write_all(h.get(), piece); };
  if (auto s = produce(sink); !s) return s;
  if (auto s = flush(h.get()); !s) return s;
  if (auto s = h.close_checked(); !s) return s;
  if (auto s = move_file(temp.path, path, MOVEFILE_REPLACE_EXISTING); !s) return s;
  remover.armed = false;
  // Unflushed, the new name may or may not survive a power cut; take it back
  // so that a failure means the file is not there.
  if (auto s = sync_dir(dir_of(path)); !s) {
    if (auto r = delete_path(path); !r) not_removed = r.error();
    return s;
  }
  return {};
}

namespace {

// The bytes go to a private file beside `temp_target`, flushed, then moved to
// `path` without replacing: Windows has no link() for this, and the move fails
// when the name exists, as link() does.
Status write_private_then_move_in(const std::string& temp_target, const std::string& path, std::string_view data,
                                  unsigned mode) {
  PELLOR_TRY(temp, create_temp_file(temp_target, mode));
  Handle h(int_to_handle(temp.fd));
  auto cleanup = [&](Error e) -> Status {
    if (h.ok()) (void)h.close_checked();
    (void)delete_path(temp.path);
    return fail(std::move(e));
  };
  if (auto s = win32::write_all(h.get(), data); !s) return cleanup(s.error());
  if (auto s = flush(h.get()); !s) return cleanup(s.error());
  if (auto s = h.close_checked(); !s) return cleanup(s.error());
  PELLOR_TRY(wfrom, widen(temp.path));
  PELLOR_TRY(wto, widen(path));
  if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    return cleanup(os::os_error(err == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : static_cast<int>(err)));
  }
  return {};
}

}  // namespace

Status create_file_via_staging(const std::string& path, const std::string& staging_dir, std::string_view data,
                               unsigned mode) {
  if (auto s = write_private_then_move_in(join_path(staging_dir, file_name(path)), path, data, mode); !s) return s;
  // A moved file keeps the access rules it had in the staging folder; it must
  // take its new folder's instead (the Deny-Delete rule of harden-worm.ps1).
  // Rules of its own it has none, so an empty list plus inheritance is exactly
  // the folder's. Unprotected by them it must not stay: it is taken back.
  PELLOR_TRY(wide, widen(path));
  ACL empty{};
  DWORD rc = InitializeAcl(&empty, sizeof empty, ACL_REVISION) ? ERROR_SUCCESS : GetLastError();
  if (rc == ERROR_SUCCESS)
    rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &empty, nullptr);
  if (rc != ERROR_SUCCESS) {
    (void)delete_path(path);
    return fail(os::os_error(static_cast<int>(rc)));
  }
  return {};
}

Status create_file_exclusive(const std::string& path, std::string_view data, unsigned mode) {
  // The final name never shows an empty or short file.
  if (attributes(path)) return fail(os::os_error(ERROR_FILE_EXISTS));
  if (auto s = write_private_then_move_in(path, path, data, mode); !s) return s;
  return sync_dir(dir_of(path));
}

void PendingFile::discard() {
  if (fd_ >= 0) CloseHandle(int_to_handle(fd_));
  fd_ = -1;
  if (!tmp_.empty()) (void)delete_path(tmp_);
  tmp_.clear();
}

Status PendingFile::write_raw(std::string_view data) {
  if (fd_ < 0) return fail(os::os_error(ERROR_INVALID_HANDLE));
  return win32::write_all(int_to_handle(fd_), data);
}

Status PendingFile::write_at(std::uint64_t offset, std::string_view data) {
  if (auto s = flush(); !s) return s;
  HANDLE h = int_to_handle(fd_);
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!WriteFile(h, data.data(), chunk, &n, &ov)) return fail(last_os_error());
    if (n == 0) return fail(ErrorKind::Other, "failed to write whole buffer");
    data.remove_prefix(n);
    offset += n;
  }
  // Unlike pwrite, a positioned WriteFile moves the file pointer; later appends go to the end.
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) return fail(last_os_error());
  return {};
}

Status PendingFile::move_in(const std::string& path) {
  if (attributes(path)) return fail(os::os_error(ERROR_FILE_EXISTS));
  HANDLE h = int_to_handle(fd_);
  if (auto s = fs::flush(h); !s) return s;
  fd_ = -1;
  if (!CloseHandle(h)) return fail(last_os_error());
  PELLOR_TRY(wfrom, widen(tmp_));
  PELLOR_TRY(wto, widen(path));
  if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    return fail(os::os_error(err == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : static_cast<int>(err)));
  }
  tmp_.clear();
  return sync_dir(dir_of(path));
}

Status append_file(const std::string& path, std::string_view data) {
  // Append access only: the system puts each write whole at the end.
  Handle h(open_file(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS));
  if (!h.ok()) return fail(last_os_error());
  DWORD n = 0;
  if (!WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) return fail(last_os_error());
  if (n != data.size()) {
    // A short write (full disk) must not leave a cut line for the next append to be
    // glued onto: the rest gives the real error, then the bytes of this write go.
    LARGE_INTEGER size{};
    const bool sized = GetFileSizeEx(h.get(), &size) != 0;
    if (auto s = win32::write_all(h.get(), data.substr(n)); !s) {
      (void)h.close_checked();
      if (sized) {
        Handle w(open_file(path, GENERIC_WRITE, OPEN_EXISTING));
        FILE_END_OF_FILE_INFO eof{};
        eof.EndOfFile.QuadPart = size.QuadPart - static_cast<LONGLONG>(n);
        if (w.ok()) (void)SetFileInformationByHandle(w.get(), FileEndOfFileInfo, &eof, sizeof eof);
      }
      return s;
    }
  }
  return h.close_checked();
}

Status create_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  if (auto a = attributes(path)) {
    if (*a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(os::os_error(ERROR_ALREADY_EXISTS));
  }
  std::string parent = parent_path(path);
  if (!parent.empty() && parent != path) {
    if (auto s = create_dirs(parent, mode); !s) return s;
  }
  PELLOR_TRY(wide, widen(path));
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    if (GetLastError() == ERROR_ALREADY_EXISTS && is_dir(path)) return {};
    return fail(last_os_error());
  }
  // The new folder's entry must survive a power cut too; a parent we may not
  // open for writing cannot be flushed by us, which is no failure.
  if (auto s = sync_dir(parent.empty() ? std::string(".") : parent); !s && s.error().os_code != ERROR_ACCESS_DENIED)
    return s;
  return {};
}

Result<std::vector<DirEntry>> list_dir(const std::string& path) {
  const std::string pattern = join_path(path.empty() ? std::string(".") : path, "*");
  PELLOR_TRY(wide, widen(pattern));
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    Error e = last_os_error();
    // A folder without entries; "." and ".." exist in all but a drive's root.
    if (e.os_code == ERROR_FILE_NOT_FOUND && is_dir(path.empty() ? std::string(".") : path))
      return std::vector<DirEntry>{};
    return fail(std::move(e));
  }
  std::vector<DirEntry> out;
  do {
    std::string name = win32::narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    DirEntry entry{name, false, false};
    entry.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.is_file = !entry.is_dir && (fd.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    out.push_back(std::move(entry));
  } while (FindNextFileW(find, &fd));
  const DWORD err = GetLastError();
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return fail(os::os_error(static_cast<int>(err)));
  return out;
}

Result<FileInfo> stat_path(const std::string& path) {
  PELLOR_TRY(wide, widen(path.empty() ? std::string(".") : path));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return fail(last_os_error());
  FileInfo info;
  info.is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_file = !info.is_dir && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  const std::uint64_t ft =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
  info.mtime_unix = static_cast<std::int64_t>(ft / 10000000ull) - static_cast<std::int64_t>(kUnixEpoch / 10000000ull);
  return info;
}

bool exists(const std::string& path) { return static_cast<bool>(attributes(path)); }

bool name_exists(const std::string& path) { return exists(path); }

bool is_dir(const std::string& path) {
  auto a = attributes(path);
  return a && (*a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status remove_file(const std::string& path) { return delete_path(path); }

// The closest Windows has to EPERM whatever the permissions is a plain refusal.
bool is_not_permitted(const Error& e) { return e.os_code == ERROR_ACCESS_DENIED; }

Status rename_path(const std::string& from, const std::string& to) {
  return move_file(from, to, MOVEFILE_REPLACE_EXISTING);
}

Status sync_dir(const std::string& path) {
  // A folder handle (backup semantics) takes FlushFileBuffers for its entries.
  Handle h(open_file(path.empty() ? std::string(".") : path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS));
  if (!h.ok()) return fail(last_os_error());
  return flush(h.get());
}

Status sync_file(const std::string& path) {
  // Backup semantics open a folder too; FlushFileBuffers needs write access.
  Handle h(open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!h.ok()) return fail(last_os_error());
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return {};
  return flush(h.get());
}

Status copy_file(const std::string& from, const std::string& to) {
  auto data = read_file(from);
  if (!data) return fail(data.error());
  return create_file_exclusive(to, *data, 0644);
}

// Windows has no permission bits; access follows the folder's ACL.
Status set_mode(const std::string& path, unsigned) {
  if (auto a = attributes(path); !a) return fail(a.error());
  return {};
}

bool is_separator(char c) { return winpath::is_separator(c); }
std::string join_path(std::string_view a, std::string_view b) { return winpath::join_path(a, b); }
std::string parent_path(std::string_view p) { return winpath::parent_path(p); }
std::string file_name(std::string_view p) { return winpath::file_name(p); }
bool is_absolute(std::string_view p) { return winpath::is_absolute(p); }
bool is_bare_root(std::string_view p) { return winpath::is_bare_root(p); }
std::string resolve_path(std::string_view base, std::string_view path) { return winpath::resolve_path(base, path); }

}  // namespace pellor::fs
