// `keepd register`: installs keepcap in the mail server by editing three of the
// server's settings files as text. Planning is pure (texts in, plan out); the
// command reads the files, prints the plan and, with --apply, writes them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace pellor::keepd {

// A settings file larger than this is refused unread.
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{16} << 20;
inline constexpr std::string_view kTwoFilterLists =
    "Main.settings holds two top-level ExternalFilters keys: ambiguous, keep one by hand";

inline constexpr std::string_view kChildProcsFile = "ChildProcs.data";
inline constexpr std::string_view kMainSettingsFile = "Main.settings";
inline constexpr std::string_view kRulesSettingsFile = "Rules.settings";

// "registered but disabled: change it by hand or remove it and run register again",
// "registered but at <path>: ..." for an entry of this name that would not start filter_exe.
inline constexpr std::string_view kRegisteredBut = "registered but ";
inline constexpr std::string_view kChangeByHand = ": change it by hand or remove it and run register again";

// One file's part of the plan: the line shown and, when the file lacks its
// entry, the whole new text.
struct FilePlan {
  std::string line;
  std::optional<std::string> new_content;
  // The file holds an entry of ours that register must not change: nothing is written.
  bool blocked = false;
};

// Plan lines and changes in the order ChildProcs.data, Main.settings, Rules.settings.
struct RegistrationPlan {
  std::array<std::string_view, 3> file_names{kChildProcsFile, kMainSettingsFile, kRulesSettingsFile};
  std::array<FilePlan, 3> files;

  bool needs_change() const;
  bool blocked() const;
};

// The single-line external-filter stanza; backslashes of the program path doubled.
std::string external_filter_stanza(std::string_view filter_name, std::string_view filter_exe);
// The six-line server rule that passes every message to the filter.
std::string external_filter_rule(std::string_view filter_name);

FilePlan plan_child_procs(std::string_view text, std::string_view filter_exe);
// The text is read as the server's settings structure; the list is the value of the
// first top-level key ExternalFilters. An entry {Name=<filter_name>;...} counts as
// present when Enabled=YES and ProgramName is filter_exe, and blocks the plan when it
// is disabled or names another program. Fails with "could not locate ExternalFilters
// list in Main.settings" (also for text that does not follow the syntax).
Result<FilePlan> plan_main_settings(std::string_view text, std::string_view filter_name,
                                    std::string_view filter_exe);
// Fails with "could not parse Rules.settings outer list".
Result<FilePlan> plan_rules_settings(std::string_view text, std::string_view filter_name);

// Reads one settings file by name (UTF-8 text).
using SettingsReader = std::function<Result<std::string>(std::string_view file_name)>;

// Reads and analyses the three files in order; the first read or parse error stops.
Result<RegistrationPlan> build_registration_plan(const SettingsReader& read, std::string_view filter_name,
                                                 std::string_view filter_exe);

// Nothing when `new_content` is absent. Otherwise copies the file to
// "<name>.bak-register-<stamp>" (replacing a file of that name), then writes
// the new content, and appends the file's full path to `written`. A file that
// is a link is written where the link leads (the link stays, the backup holds
// the target's bytes). The file keeps its owner and mode: root or the owner
// replace it through a temporary name; anyone else who may write it writes
// into it. A backup the caller cannot give the file's owner stays the caller's,
// readable by the caller only.
Status backup_and_write_settings_file(const std::string& settings_dir, std::uint64_t stamp,
                                      std::vector<std::string>& written, std::string_view file_name,
                                      const std::optional<std::string>& new_content);

// The plan for the three files in `settings_dir` (each read as UTF-8 text).
Result<RegistrationPlan> read_registration_plan(const std::string& settings_dir, std::string_view filter_name,
                                                std::string_view filter_exe);

// backup_and_write_settings_file for each file of the plan, in plan order; the
// full paths written. The first failure stops; files written before it stay.
Result<std::vector<std::string>> apply_registration_plan(const std::string& settings_dir,
                                                         const RegistrationPlan& plan, std::uint64_t stamp);

}  // namespace pellor::keepd
