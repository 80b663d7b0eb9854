// What the service trusts: folders and secrets of its own account that no other
// account can change. Whoever else may write in a folder can swap what the
// service put there, or plant what it will read; such a folder is refused,
// never used. The rule is a pure function of what the platform tells of a name
// (fs::PathFacts); the checks below apply it through an Env.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/fs.h"

namespace pellor {

class Env;

enum class OwnVerdict {
  Sound,    // the service's own, no one else may write
  Tighten,  // the service's own and made by it, merely wider: brought to 0700
  Refuse,
};

// A folder of the service: owned by `service`, a folder (no link), not writable
// by group or others. `made_by_service`: a folder the service makes itself
// below its own (fan-out, staging), which may be tightened instead of refused.
// A name without owner ids (Windows) is judged by its kind alone.
OwnVerdict judge_own_folder(const fs::PathFacts& facts, std::uint32_t service, bool made_by_service);

// A secret of the service: a regular file with one link, owned by `service`,
// not writable by group or others.
OwnVerdict judge_own_secret(const fs::PathFacts& facts, std::uint32_t service);

// The one line a refused name is reported with: it names the path, its owner
// and mode, why, and the command that mends it, e.g.
// "folder refused: /srv/archive (owner nobody, mode 0777): owned by another
// account; mend: chown root '/srv/archive' && chmod go-w '/srv/archive'".
// `what` is "folder", "key file", "token file", ...
std::string own_refusal_line(std::string_view what, const std::string& path, const fs::PathFacts& facts,
                             const std::string& owner_name, const std::string& service_name,
                             std::uint32_t service);

// The account whose folders these are: this process's (none on Windows).
std::optional<std::uint32_t> service_account(Env& env);

// `path` by the folder rule; a missing folder passes (the service makes it
// 0700). Tightens as the rule says (`tighten` false: only judges, for a
// report); a refusal is InvalidInput with the line.
[[nodiscard]] Status check_own_folder_rule(Env& env, const std::string& path, std::uint32_t service,
                                           bool made_by_service = false, bool tighten = true);

// A folder named in the settings: links on its path are followed (the
// operator chose them) and the folder they lead to is judged; a name that is
// missing or no folder passes here, for the command to report in its words.
[[nodiscard]] Status check_configured_folder(Env& env, const std::string& path, std::uint32_t service,
                                             bool tighten = true);

// `root` (as check_configured_folder) and every folder below it (links are
// neither followed nor judged here: the walks refuse them; the staging folder
// the store checks itself). Fan-out folders of the service's own that are
// merely wider are tightened.
[[nodiscard]] Status check_own_folder_tree(Env& env, const std::string& root, std::uint32_t service,
                                           bool tighten = true);

// A secret that is there, and its folder, by their rules; a missing secret
// passes (NotFound is for the reader to tell). `what` names it in the line.
[[nodiscard]] Status check_own_secret(Env& env, const std::string& path, std::string_view what,
                                      std::uint32_t service);

}  // namespace pellor
