#include "platform/temp_name.h"

#include <cstdio>
#include <cstring>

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
  const size_t room = fs::kMaxNameBytes - std::strlen(suffix);
  std::string name = base.size() > room ? base.substr(0, room) : base;
  name += suffix;
  const std::string dir = fs::parent_path(path);
  return dir.empty() ? name : fs::join_path(dir, name);
}

}  // namespace pellor
