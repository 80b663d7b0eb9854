// execute_control_command on any command line, for both roles, against an
// archive in a scratch folder: every line gets lines or an error text; an
// auditor never gets past an admin-only verb and an unknown verb is named.
// EXPORT is left out (its argument is a folder to write anywhere) and so is
// VERIFY (no argument, and each run would add a manifest).
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "console.h"
#include "control.h"
#include "fuzz_check.h"
#include "fuzz_support.h"
#include "platform/fs.h"
#include "service_config.h"
#include "text.h"

namespace {

pellor::keepd::Config scratch_config(const std::string& dir) {
  pellor::ConfigMap map;
  for (const char* key : {"spool_dir", "archive_dir", "manifest_dir", "index_dir"})
    map[key] = pellor::fs::join_path(dir, key);
  map["key_file"] = pellor::fs::join_path(dir, "archive.key");
  map["token_file"] = pellor::fs::join_path(dir, "api-tokens.tsv");
  map["api_bind"] = map["web_bind"] = "off";
  return pellor::keepd::build_config(map);
}

// The side files only grow with HOLD-ADD and CLASSIFY; keep them small so
// late runs stay as fast as early ones.
void trim_side_file(const std::string& path) {
  auto info = pellor::fs::stat_path(path);
  if (info && info->size > (256u << 10) && !pellor::fs::remove_file(path)) fuzz::die("cannot remove " + path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const std::string dir = fuzz::scratch_dir("fuzz_control_command");
  static const pellor::keepd::Config config = scratch_config(dir);
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (!pellor::is_valid_utf8(raw)) return 0;  // both servers refuse such lines before this
  const std::string_view line = pellor::trim_white_space(raw);
  const std::string verb = pellor::unicode_upper(line.substr(0, line.find(' ')));
  if (verb == "EXPORT" || verb == "VERIFY") return 0;

  constexpr std::array<std::string_view, 4> kAdminOnly = {"CLASSIFY", "HOLD-ADD", "HOLD-RELEASE", "PURGE"};
  const bool admin_only = std::find(kAdminOnly.begin(), kAdminOnly.end(), verb) != kAdminOnly.end();
  for (auto role : {pellor::keepd::Role::Auditor, pellor::keepd::Role::Admin}) {
    auto console = pellor::keepd::Console::capture();
    const auto result = pellor::keepd::execute_control_command(config, role, line, console);
    if (!result) FUZZ_CHECK(!result.error().empty());
    if (verb.empty()) FUZZ_CHECK(!result && result.error() == "empty command");
    if (role == pellor::keepd::Role::Auditor && admin_only)
      FUZZ_CHECK(!result && result.error() == "forbidden: admin role required");
    if (!result && result.error().starts_with("unknown command: "))
      FUZZ_CHECK(result.error() == "unknown command: " + verb);
  }
  trim_side_file(pellor::fs::join_path(config.index_dir, "holds.tsv"));
  trim_side_file(pellor::fs::join_path(config.index_dir, "class.tsv"));
  return 0;
}
