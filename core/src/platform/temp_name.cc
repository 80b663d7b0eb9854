/*
 * Builds and recognises private temporary names of the form "<name>.<pid>-<16 hex>.tmp".
 * private_temp_path makes one beside a target from the process id and eight random bytes.
 * remove_stale_temp_files lists a folder, reads the writer's id back out of each name through
 * temp_writer, and removes those files whose writer has ended and whose last write is old enough.
 */
#include "platform/temp_name.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <cstring>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/os.h"

namespace pellor {

Result<std::string> private_temp_path(const std::string& path) {
  unsigned char rnd[8];
  if (auto s = os::random_bytes(rnd); !s) return fail(s.error());
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".%u-%02x%02x%02x%02x%02x%02x%02x%02x.tmp", os::process_id(), rnd[0], rnd[1],
                rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
  const std::string base = fs::file_name(path);
  // The name part is cut by bytes so that name plus suffix fits kMaxNameBytes; the suffix is
  // always kept whole.
  const size_t room = fs::kMaxNameBytes - std::strlen(suffix);
  std::string name = base.size() > room ? base.substr(0, room) : base;
  name += suffix;
  const std::string dir = fs::parent_path(path);
  return dir.empty() ? name : fs::join_path(dir, name);
}

namespace {

// The writer's process id from "<name>.<pid>-<16 hex>.tmp".
std::optional<std::uint32_t> temp_writer(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp";
  // At least 22 characters: ".tmp", 16 hex digits, the dash and the dot before the id. For
  // "a.txt.1234-0123456789abcdef.tmp" the hex part is "0123456789abcdef" and the id is 1234.
  if (name.size() < kTmp.size() + 18 || !name.ends_with(kTmp)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kTmp.size());
  std::string_view hex = rest.substr(rest.size() - 16);
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  rest.remove_suffix(16);
  if (rest.empty() || rest.back() != '-') return std::nullopt;
  rest.remove_suffix(1);
  size_t dot = rest.rfind('.');
  // At most 10 digits keeps the 64-bit sum below overflow; values above UINT32_MAX are then
  // rejected after the loop.
  if (dot == std::string_view::npos || dot + 1 == rest.size() || rest.size() - dot - 1 > 10) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : rest.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

}  // namespace

std::vector<std::string> remove_stale_temp_files(Env& env, const std::string& folder, std::int64_t before_unix_secs) {
  std::vector<std::string> removed;
  auto entries = env.list_dir(folder);
  if (!entries) return removed;
  for (const auto& entry : *entries) {
    if (!entry.is_file || entry.is_link) continue;
    auto pid = temp_writer(entry.name);
    // Files of this process or of a process still alive are kept, whatever their age.
    if (!pid || *pid == env.process_id() || env.process_alive(*pid)) continue;
    std::string path = fs::join_path(folder, entry.name);
    auto info = env.stat_path(path);
    if (!info || info->mtime_unix >= before_unix_secs) continue;
    // A file that cannot be removed is skipped and left out of the result.
    if (env.remove_file(path)) removed.push_back(std::move(path));
  }
  return removed;
}

}  // namespace pellor
