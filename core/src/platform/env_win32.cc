// Env on Windows.
#include "platform/win32_util.h"

#include <aclapi.h>
#include <sddl.h>
#include <bcrypt.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/os.h"
#include "platform/win_rules.h"

namespace pellor {
namespace {

using fs::OpenOptions;
using os::last_os_error;
using win32::path_error;
using win32::widen_path;

constexpr DWORD kMaxChunk = 0x40000000u;

class Win32File final : public fs::File {
 public:
  Win32File(HANDLE h, std::string path) : h_(h), path_(std::move(path)), disk_(GetFileType(h) == FILE_TYPE_DISK) {}
  ~Win32File() override {
    if (h_ != INVALID_HANDLE_VALUE) release();
  }
  HANDLE handle() const { return h_; }

  Result<size_t> read(char* buf, size_t n) override {
    DWORD got = 0;
    const DWORD want = n > kMaxChunk ? kMaxChunk : static_cast<DWORD>(n);
    if (!ReadFile(h_, buf, want, &got, nullptr)) return fail(last_os_error());
    return static_cast<size_t>(got);
  }

  Result<size_t> read_at(std::uint64_t offset, char* buf, size_t n) override {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = n > kMaxChunk ? kMaxChunk : static_cast<DWORD>(n);
    if (!ReadFile(h_, buf, want, &got, &ov) && GetLastError() != ERROR_HANDLE_EOF) return fail(last_os_error());
    return static_cast<size_t>(got);
  }

  Result<size_t> write_some(std::string_view data) override {
    DWORD done = 0;
    const DWORD chunk = data.size() > kMaxChunk ? kMaxChunk : static_cast<DWORD>(data.size());
    if (!WriteFile(h_, data.data(), chunk, &done, nullptr)) return fail(last_os_error());
    return static_cast<size_t>(done);
  }

  Status write_at(std::uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      OVERLAPPED ov{};
      ov.Offset = static_cast<DWORD>(offset);
      ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD n = 0;
      const DWORD chunk = data.size() > kMaxChunk ? kMaxChunk : static_cast<DWORD>(data.size());
      if (!WriteFile(h_, data.data(), chunk, &n, &ov)) return fail(last_os_error());
      if (n == 0) return fail(ErrorKind::Other, "failed to write whole buffer");
      data.remove_prefix(n);
      offset += n;
    }
    // Unlike pwrite, a positioned WriteFile moves the file pointer; later appends go to the end.
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_END)) return fail(last_os_error());
    return {};
  }

  Result<std::uint64_t> size() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h_, &size)) return fail(last_os_error());
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  Status truncate(std::uint64_t size) override {
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(h_, FileEndOfFileInfo, &eof, sizeof eof)) return {};
    // An append-only handle may not cut the file; a writing one of its own may.
    HANDLE w = win32::open_file(path_, GENERIC_WRITE, OPEN_EXISTING);
    if (w == INVALID_HANDLE_VALUE) return fail(last_os_error());
    const bool cut = SetFileInformationByHandle(w, FileEndOfFileInfo, &eof, sizeof eof) != 0;
    Error e = cut ? Error{} : last_os_error();
    CloseHandle(w);
    if (!cut) return fail(std::move(e));
    return {};
  }

  Status sync() override {
    // A pipe or device has nothing to flush, and a pipe would wait for its reader.
    if (!disk_) return {};
    if (!FlushFileBuffers(h_)) return fail(last_os_error());
    return {};
  }

  // A new file takes the folder's ACL, which is what keeps the owner of a replaced file here.
  Status give_owner(std::uint32_t, std::uint32_t, unsigned) override { return {}; }

  Status lock_exclusive() override {
    OVERLAPPED ov{};
    if (!LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) return fail(last_os_error());
    locked_ = true;
    return {};
  }

  Result<bool> try_lock_exclusive() override {
    OVERLAPPED ov{};
    if (!LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov)) {
      if (GetLastError() == ERROR_LOCK_VIOLATION) return false;
      return fail(last_os_error());
    }
    locked_ = true;
    return true;
  }

  bool is_regular() const override { return disk_; }

  Result<fs::FileIdentity> identity() override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h_, &info)) return fail(last_os_error());
    return fs::FileIdentity{{info.dwVolumeSerialNumber,
                             (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow},
                            info.nNumberOfLinks};
  }

  Status close() override {
    if (release()) return {};
    return fail(last_os_error());
  }

 private:
  bool release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    // Closing alone frees a locked range only some time later; unlock first.
    if (locked_) {
      OVERLAPPED ov{};
      UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
      locked_ = false;
    }
    return CloseHandle(h) != 0;
  }

  HANDLE h_;
  std::string path_;
  bool disk_;
  bool locked_ = false;
};

// A link is a reparse point with a link's tag; any other reparse point (a deduplicated or
// cloud-tiered file, ...) is the file it was, read through the system's filters.
bool is_link_entry(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && win::is_link_reparse_tag(tag);
}

// Whether the entry of an open handle (opened with FILE_FLAG_OPEN_REPARSE_POINT) is a
// reparse point, and whether a link.
struct ReparseKind {
  bool reparse = false;
  bool link = false;
};
Result<ReparseKind> reparse_kind(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return fail(last_os_error());
  return ReparseKind{(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                     is_link_entry(info.FileAttributes, info.ReparseTag)};
}

Result<bool> same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  if (!GetFileInformationByHandle(a, &x) || !GetFileInformationByHandle(b, &y)) return fail(last_os_error());
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

Result<DWORD> attributes(const std::string& path) {
  PELLOR_TRY(wide, widen_path(path.empty() ? std::string(".") : path));
  DWORD a = GetFileAttributesW(wide.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return fail(path_error(path));
  return a;
}

// Renaming over a file another process holds open fails on Windows until that
// handle is closed; a reader is normally done within moments.
Status move_file(const std::string& from, const std::string& to, DWORD flags) {
  PELLOR_TRY(wfrom, widen_path(from));
  PELLOR_TRY(wto, widen_path(to));
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 50)
      return fail(path_error(from));
    Sleep(20);
  }
}

// ---- access lists of secrets
struct Sid {
  BYTE bytes[SECURITY_MAX_SID_SIZE];
  PSID get() { return bytes; }
};

bool well_known(WELL_KNOWN_SID_TYPE type, Sid& out) {
  DWORD size = sizeof out.bytes;
  return CreateWellKnownSid(type, nullptr, out.get(), &size) != 0;
}

// The account this process runs as.
Result<std::string> current_user_sid(Sid& out) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(last_os_error());
  alignas(TOKEN_USER) BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD got = 0;
  const bool ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &got) != 0;
  Error e = ok ? Error{} : last_os_error();
  CloseHandle(token);
  if (!ok) return fail(std::move(e));
  if (!CopySid(sizeof out.bytes, out.get(), reinterpret_cast<TOKEN_USER*>(buf)->User.Sid)) return fail(last_os_error());
  return std::string();
}

// The private list: the system, the administrators and this account, each with every
// right; a folder's rules pass on to what is made in it. LocalFree the list.
Result<PACL> private_acl(bool folder) {
  Sid system, admins, user;
  if (!well_known(WinLocalSystemSid, system) || !well_known(WinBuiltinAdministratorsSid, admins))
    return fail(last_os_error());
  PELLOR_TRY(found, current_user_sid(user));
  (void)found;
  EXPLICIT_ACCESS_W rules[3]{};
  PSID sids[3] = {system.get(), admins.get(), user.get()};
  for (int i = 0; i < 3; ++i) {
    rules[i].grfAccessPermissions = GENERIC_ALL;
    rules[i].grfAccessMode = SET_ACCESS;
    rules[i].grfInheritance = folder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    rules[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    rules[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    rules[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  const DWORD rc = SetEntriesInAclW(3, rules, nullptr, &acl);
  if (rc != ERROR_SUCCESS) return fail(os::os_error(static_cast<int>(rc)));
  return acl;
}

// A security descriptor of the private list, protected from the folder's rules,
// for the creating call of a secret.
struct PrivateSecurity {
  PACL acl = nullptr;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES attributes{};
  ~PrivateSecurity() {
    if (acl != nullptr) LocalFree(acl);
  }
  Status init() {
    PELLOR_TRY(made, private_acl(false));
    acl = made;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) || !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return fail(last_os_error());
    attributes = {sizeof attributes, &sd, FALSE};
    return {};
  }
};

// The groups whose rules make a secret readable by other local users.
struct WideGroup {
  WELL_KNOWN_SID_TYPE type;
  const char* name;
};
constexpr WideGroup kWideGroups[] = {
    {WinBuiltinUsersSid, "Users"},
    {WinWorldSid, "Everyone"},
    {WinAuthenticatedUserSid, "Authenticated Users"},
};

struct Security {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ~Security() {
    if (sd != nullptr) LocalFree(sd);
  }
};

Status read_security(const std::string& path, Security& out) {
  PELLOR_TRY(wide, widen_path(path));
  const DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                         &out.owner, nullptr, &out.dacl, nullptr, &out.sd);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return fail(path_error(path));
  }
  return {};
}

// The wide groups that an allowing rule of the list grants one of `rights`;
// no list at all lets everyone in.
std::string groups_granted(const Security& sec, ACCESS_MASK rights, const char* suffix) {
  if (sec.dacl == nullptr) return std::string("Everyone") + suffix;
  std::string who;
  for (const auto& g : kWideGroups) {
    Sid sid;
    if (!well_known(g.type, sid)) continue;
    for (DWORD i = 0; i < sec.dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(sec.dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if ((allow->Mask & rights) == 0 || !EqualSid(&allow->SidStart, sid.get())) continue;
      who += (who.empty() ? "" : ", ") + std::string(g.name) + suffix;
      break;
    }
  }
  return who;
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = win32::narrow(text);
  LocalFree(text);
  return out;
}

std::string account_name(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use))
    return d > 0 ? win32::narrow(domain) + "\\" + win32::narrow(name) : win32::narrow(name);
  return sid_text(sid);
}

// The list's rules for the pure rule of who else may read; the wide groups by the
// names the warnings have always given them, any other account by its name.
std::vector<win::AccessRule> access_rules(const Security& sec) {
  std::vector<win::AccessRule> out;
  for (DWORD i = 0; i < sec.dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(sec.dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    // Allowing and denying rules share this layout.
    auto* rule = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &rule->SidStart;
    std::string name;
    for (const auto& g : kWideGroups) {
      Sid known;
      if (well_known(g.type, known) && EqualSid(sid, known.get())) name = g.name;
    }
    if (name.empty()) name = account_name(sid);
    out.push_back({header->AceType == ACCESS_ALLOWED_ACE_TYPE, (header->AceFlags & INHERIT_ONLY_ACE) != 0,
                   rule->Mask, sid_text(sid), std::move(name)});
  }
  return out;
}

class Win32Env final : public Env {
 public:
  Result<std::unique_ptr<fs::File>> open(const std::string& path, const OpenOptions& o) override {
    DWORD access = 0;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    switch (o.access) {
      case OpenOptions::Access::Read:
        access = GENERIC_READ;
        break;
      case OpenOptions::Access::Write:
        access = GENERIC_WRITE;
        break;
      case OpenOptions::Access::ReadWrite:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
      case OpenOptions::Access::Append:
        // Append access only: the system puts each write whole at the end.
        access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        break;
      case OpenOptions::Access::Flush:
        // Backup semantics open a folder too; FlushFileBuffers needs write access
        // only, which a drop folder's rules (create files, no listing) give.
        access = GENERIC_WRITE;
        flags |= FILE_FLAG_BACKUP_SEMANTICS;
        break;
      case OpenOptions::Access::Query:
        access = FILE_READ_ATTRIBUTES;
        flags |= FILE_FLAG_BACKUP_SEMANTICS;
        break;
    }
    const DWORD disposition = o.create == OpenOptions::Create::Existing   ? OPEN_EXISTING
                              : o.create == OpenOptions::Create::OrCreate ? OPEN_ALWAYS
                                                                          : CREATE_NEW;
    if (o.folder) flags |= FILE_FLAG_BACKUP_SEMANTICS;
    if (o.sequential) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    // The link itself is opened, to be seen and refused below.
    if (o.refuse_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    // CREATE_NEW never opens an existing file or follows a link; access comes
    // from the folder's ACL, so there is no mode to give. A secret is private from
    // its creation on, and no one reads it while it is written.
    PrivateSecurity secret;
    if (o.secret && disposition != OPEN_EXISTING) {
      if (auto s = secret.init(); !s) return fail(s.error());
    }
    // A given descriptor is copied to memory aligned for it.
    std::vector<std::uint64_t> given((o.security.size() + 7) / 8);
    SECURITY_ATTRIBUTES copied{};
    if (!o.security.empty() && !o.secret && disposition != OPEN_EXISTING) {
      std::memcpy(given.data(), o.security.data(), o.security.size());
      copied = {sizeof copied, given.data(), FALSE};
    }
    const DWORD share = o.secret ? FILE_SHARE_DELETE : win32::kShareAll;
    SECURITY_ATTRIBUTES* security = secret.acl != nullptr                ? &secret.attributes
                                    : copied.lpSecurityDescriptor != nullptr ? &copied
                                                                         : nullptr;
    HANDLE h = win32::open_file(path, access, disposition, flags, share, security);
    // A file that another thread or process is renaming or removing this moment
    // can refuse an open for a moment, whatever the sharing asked for.
    for (int attempt = 0; h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION && attempt < 50;
         ++attempt) {
      Sleep(20);
      h = win32::open_file(path, access, disposition, flags, share, security);
    }
    if (h == INVALID_HANDLE_VALUE) return fail(path_error(path));
    auto file = std::make_unique<Win32File>(h, path);
    if (o.refuse_links) {
      PELLOR_TRY(kind, reparse_kind(h));
      if (kind.link) return fail(ErrorKind::InvalidInput, "a link, not followed");
      if (kind.reparse) {
        // Its data comes through the system's filter only when it is opened as a file; the
        // same file must come back, or the name was swapped for something else meanwhile.
        HANDLE data = win32::open_file(path, access, OPEN_EXISTING, flags & ~FILE_FLAG_OPEN_REPARSE_POINT);
        if (data == INVALID_HANDLE_VALUE) return fail(path_error(path));
        auto opened = std::make_unique<Win32File>(data, path);
        PELLOR_TRY(same, same_file(h, data));
        if (!same) return fail(ErrorKind::InvalidInput, "a link, not followed");
        file = std::move(opened);
      }
    }
    // A pipe or a device could hang the reader or never end.
    if (o.regular_only && !file->is_regular()) return fail(ErrorKind::InvalidInput, "not a regular file");
    if (o.truncate && file->is_regular()) {
      // OPEN_ALWAYS then truncation keeps the file's own ACL and attributes, as
      // O_TRUNC keeps owner and mode; a device or pipe stays what it is.
      if (auto s = file->truncate(0); !s) return fail(s.error());
    }
    return std::unique_ptr<fs::File>(std::move(file));
  }

  Status create_dirs(const std::string& path, unsigned mode) override {
    if (path.empty()) return {};
    if (auto a = attributes(path)) {
      if (*a & FILE_ATTRIBUTE_DIRECTORY) return {};
      return fail(os::os_error(ERROR_ALREADY_EXISTS));
    }
    std::string parent = fs::parent_path(path);
    if (!parent.empty() && parent != path) {
      if (auto s = create_dirs(parent, mode); !s) return s;
    }
    PELLOR_TRY(wide, widen_path(path));
    if (!CreateDirectoryW(wide.c_str(), nullptr)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS && is_dir(path)) return {};
      return fail(path_error(path));
    }
    // The new folder's entry must survive a power cut too; a parent we may not
    // open for writing cannot be flushed by us, which is no failure.
    if (auto s = sync_dir(parent.empty() ? std::string(".") : parent); !s && s.error().os_code != ERROR_ACCESS_DENIED)
      return s;
    return {};
  }

  Result<std::vector<fs::DirEntry>> list_dir(const std::string& path) override {
    const std::string pattern = fs::join_path(path.empty() ? std::string(".") : path, "*");
    PELLOR_TRY(wide, widen_path(pattern));
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      Error e = path_error(pattern);
      // A folder without entries; "." and ".." exist in all but a drive's root.
      if (e.os_code == ERROR_FILE_NOT_FOUND && is_dir(path.empty() ? std::string(".") : path))
        return std::vector<fs::DirEntry>{};
      return fail(std::move(e));
    }
    std::vector<fs::DirEntry> out;
    do {
      std::string name = win32::narrow(fd.cFileName);
      if (name == "." || name == "..") continue;
      fs::DirEntry entry{name, false, false};
      entry.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entry.is_file = !entry.is_dir && (fd.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
      // A reparse point's tag is in dwReserved0.
      entry.is_link = is_link_entry(fd.dwFileAttributes, fd.dwReserved0);
      out.push_back(std::move(entry));
    } while (FindNextFileW(find, &fd));
    const DWORD err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return fail(os::os_error(static_cast<int>(err)));
    return out;
  }

  Result<fs::FileInfo> stat_path(const std::string& path) override {
    PELLOR_TRY(wide, widen_path(path.empty() ? std::string(".") : path));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return fail(path_error(path));
    fs::FileInfo info;
    info.is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.is_file = !info.is_dir && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const std::uint64_t ft =
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
    info.mtime_unix =
        static_cast<std::int64_t>(ft / 10000000ull) - static_cast<std::int64_t>(kUnixEpoch / 10000000ull);
    info.mtime_nanos = static_cast<std::uint32_t>(ft % 10000000ull) * 100;
    return info;
  }

  bool exists(const std::string& path) override { return static_cast<bool>(attributes(path)); }

  bool name_exists(const std::string& path) override { return exists(path); }

  bool is_dir(const std::string& path) override {
    auto a = attributes(path);
    return a && (*a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  // A deleted file keeps its name until the last handle on it closes; moving it
  // to a private name first frees the name at once, as unlink does on POSIX.
  Status remove_file(const std::string& path) override {
    PELLOR_TRY(wide, widen_path(path));
    unsigned char rnd[8];
    const DWORD attr = GetFileAttributesW(wide.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0 && random_bytes(rnd)) {
      char suffix[48];
      std::snprintf(suffix, sizeof suffix, ".%u-%02x%02x%02x%02x%02x%02x%02x%02x.deleted", process_id(), rnd[0],
                    rnd[1], rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
      const std::string parent = fs::parent_path(path);
      const std::string aside =
          parent.empty() ? std::string("x") + suffix : fs::join_path(parent, std::string("x") + suffix);
      auto waside = widen_path(aside);
      if (waside && MoveFileExW(wide.c_str(), waside->c_str(), 0)) {
        if (DeleteFileW(waside->c_str())) return {};
        Error e = last_os_error();
        // Put it back rather than leave it under a name no one knows.
        (void)MoveFileExW(waside->c_str(), wide.c_str(), 0);
        return fail(std::move(e));
      }
    }
    if (!DeleteFileW(wide.c_str())) return fail(path_error(path));
    return {};
  }

  Status rename_path(const std::string& from, const std::string& to) override {
    return move_file(from, to, MOVEFILE_REPLACE_EXISTING);
  }

  // Windows has no link() for this; a move without replacing fails when the
  // name exists, as link() does.
  Status link_new(const std::string& from, const std::string& to) override {
    PELLOR_TRY(wfrom, widen_path(from));
    PELLOR_TRY(wto, widen_path(to));
    if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD err = GetLastError();
      return fail(os::os_error(err == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : static_cast<int>(err)));
    }
    return {};
  }

  // Owners and access rules of folders are the installation's ACLs; a link
  // or a file in the folder's place is refused as on POSIX.
  Status check_own_folder(const std::string& path) override {
    PELLOR_TRY(a, attributes(path));
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
      HANDLE h = win32::open_file(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
      if (h == INVALID_HANDLE_VALUE) return fail(path_error(path));
      Win32File entry(h, path);
      PELLOR_TRY(kind, reparse_kind(h));
      if (kind.link) return fail(ErrorKind::InvalidInput, path + ": a link, not followed");
    }
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return fail(ErrorKind::InvalidInput, path + ": not a folder");
    return {};
  }

  // Nothing is held open: names below the folder are resolved anew at each
  // open, as before.
  Result<fs::PinnedFolder> make_pinned_folder(const std::string& real_path, unsigned mode) override {
    if (auto s = create_dirs(real_path, mode); !s) return fail(s.error());
    return fs::PinnedFolder(real_path, -1);
  }

  // Owner and rights are in the access list, which the installation's rules
  // govern: has_owner is false and the POSIX rule of owner and mode bits is not
  // applied. Links (reparse points) and kinds are told as on POSIX.
  Result<fs::PathFacts> path_facts(const std::string& path) override {
    PELLOR_TRY(wide, widen_path(path.empty() ? std::string(".") : path));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return fail(path_error(path));
    fs::PathFacts f;
    f.has_owner = false;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // Only a link's tag makes a link; a deduplicated or tiered file is a file.
      HANDLE h = win32::open_file(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
      if (h == INVALID_HANDLE_VALUE) return fail(path_error(path));
      Win32File entry(h, path);
      PELLOR_TRY(kind, reparse_kind(h));
      f.is_link = kind.link;
    }
    f.is_dir = !f.is_link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    f.is_file = !f.is_link && !f.is_dir && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    f.mode = f.is_dir ? 0700 : 0600;
    f.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    f.allocated = f.size;
    return f;
  }

  Status check_name_free(const std::string& path) override {
    if (attributes(path)) return fail(os::os_error(ERROR_FILE_EXISTS));
    return {};
  }

  // A moved file keeps the access rules it had in the staging folder; it must
  // take its new folder's instead (the Deny-Delete rule of harden-worm.ps1).
  // Rules of its own it has none, so an empty list plus inheritance is exactly
  // the folder's.
  Status adopt_folder_access(const std::string& path) override {
    PELLOR_TRY(wide, widen_path(path));
    ACL empty{};
    DWORD rc = InitializeAcl(&empty, sizeof empty, ACL_REVISION) ? ERROR_SUCCESS : GetLastError();
    if (rc == ERROR_SUCCESS)
      rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &empty, nullptr);
    if (rc != ERROR_SUCCESS) return fail(os::os_error(static_cast<int>(rc)));
    return {};
  }

  // Windows has no permission bits; access follows the folder's ACL.
  Status set_mode(const std::string& path, unsigned) override {
    if (auto a = attributes(path); !a) return fail(a.error());
    return {};
  }

  Result<std::string> resolve_links(const std::string& path) override {
    PELLOR_TRY(file, open(path.empty() ? std::string(".") : path, {.access = OpenOptions::Access::Query}));
    HANDLE h = static_cast<Win32File&>(*file).handle();
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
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

  Result<fs::FileId> file_id(const std::string& path) override {
    // Backup semantics: folders open too; links are followed.
    PELLOR_TRY(file, open(path, {.access = OpenOptions::Access::Query}));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(static_cast<Win32File&>(*file).handle(), &info)) return fail(last_os_error());
    return fs::FileId{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }

  // No permission bits or owner ids on Windows: the access list is carried over,
  // given to a replacement or copy in its creating call (WriteOptions::security).
  Result<fs::FileAccess> get_file_access(const std::string& path) override {
    PELLOR_TRY(wide, widen_path(path));
    if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return fail(path_error(path));
    fs::FileAccess access;
    access.has_mode_bits = false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
      SetLastError(rc);
      return fail(path_error(path));
    }
    access.security.assign(static_cast<const char*>(sd), GetSecurityDescriptorLength(sd));
    LocalFree(sd);
    return access;
  }

  Status set_file_access(const std::string& path, const fs::FileAccess&) override {
    PELLOR_TRY(wide, widen_path(path));
    if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return fail(path_error(path));
    return {};
  }

  // The closest Windows has to EPERM whatever the permissions is a plain refusal.
  bool is_not_permitted(const Error& e) override { return e.os_code == ERROR_ACCESS_DENIED; }

  // A protected list of three rules; a folder passes them on to what is made in it.
  Status make_private(const std::string& path) override {
    PELLOR_TRY(wide, widen_path(path));
    const DWORD a = GetFileAttributesW(wide.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return fail(path_error(path));
    PELLOR_TRY(acl, private_acl((a & FILE_ATTRIBUTE_DIRECTORY) != 0));
    const DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, acl, nullptr);
    LocalFree(acl);
    if (rc != ERROR_SUCCESS) return fail(os::os_error(static_cast<int>(rc)));
    return {};
  }

  Result<std::string> readers_beyond_owner(const std::string& path) override {
    Security sec;
    if (auto s = read_security(path, sec); !s) return fail(s.error());
    if (sec.dacl == nullptr) return std::string("Everyone");
    std::vector<std::string> own;
    if (sec.owner != nullptr) own.push_back(sid_text(sec.owner));
    Sid user;
    if (current_user_sid(user)) own.push_back(sid_text(user.get()));
    return win::others_granted(access_rules(sec), FILE_READ_DATA | GENERIC_READ | GENERIC_ALL, own, "");
  }

  Result<std::string> foreign_control(const std::string& path) override {
    Security sec;
    if (auto s = read_security(path, sec); !s) return fail(s.error());
    std::string who;
    Sid system, admins, user;
    const bool known = well_known(WinLocalSystemSid, system) && well_known(WinBuiltinAdministratorsSid, admins) &&
                       current_user_sid(user).has_value();
    if (known && sec.owner != nullptr && !EqualSid(sec.owner, system.get()) && !EqualSid(sec.owner, admins.get()) &&
        !EqualSid(sec.owner, user.get()))
      who = "owner " + pellor::account_name(sec.owner);
    const std::string writers =
        groups_granted(sec, FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL,
                       " may write");
    if (!writers.empty()) who += (who.empty() ? "" : ", ") + writers;
    return who;
  }

  std::uint32_t process_id() override { return static_cast<std::uint32_t>(GetCurrentProcessId()); }
  std::optional<std::uint32_t> effective_user() override { return std::nullopt; }
  std::string account_name(std::uint32_t id) override { return "uid " + std::to_string(id); }

  bool process_alive(std::uint32_t pid) override {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
  }

  std::optional<std::string> get_env(const std::string& name) override {
    auto wide = widen_path(name);
    if (!wide) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
      SetLastError(ERROR_SUCCESS);
      DWORD n = GetEnvironmentVariableW(wide->c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < value.size()) {
        value.resize(n);
        return win32::narrow(value);
      }
      value.resize(n);
    }
  }

  std::optional<std::string> executable_path() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return std::nullopt;
      if (n < buf.size()) {
        buf.resize(n);
        return win32::narrow(buf);
      }
      if (buf.size() >= 32768) return std::nullopt;
      buf.resize(buf.size() * 2);
    }
  }

  std::uint64_t unix_time_nanos() override {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    return win::unix_nanos_from_file_time((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  }

  std::uint64_t monotonic_nanos() override {
    LARGE_INTEGER freq{}, count{};
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&count);
    const auto f = static_cast<std::uint64_t>(freq.QuadPart);
    const auto c = static_cast<std::uint64_t>(count.QuadPart);
    return (c / f) * 1000000000ull + (c % f) * 1000000000ull / f;
  }

  void sleep_millis(std::uint64_t ms) override {
    if (ms == 0) {
      SwitchToThread();
      return;
    }
    while (ms > 0) {
      const DWORD step = ms > 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<DWORD>(ms);
      Sleep(step);
      ms -= step;
    }
  }

  Status random_bytes(std::span<unsigned char> out) override {
    size_t done = 0;
    while (done < out.size()) {
      const ULONG chunk = out.size() - done > 0x10000000u ? 0x10000000u : static_cast<ULONG>(out.size() - done);
      NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (st < 0) return fail(os::os_error(static_cast<int>(RtlNtStatusToDosError(st)), "BCryptGenRandom: "));
      done += chunk;
    }
    return {};
  }
};

}  // namespace

namespace fs {
void PinnedFolder::release() { handle_ = -1; }
}  // namespace fs

Env& Env::Default() {
  static Win32Env env;
  return env;
}

}  // namespace pellor
