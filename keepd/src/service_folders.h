// The service's own folders of a configuration and the checks a command makes
// on them before it writes anything (the rule itself: own_files.h).
#pragma once

#include <optional>
#include <string>

#include "error.h"
#include "service_config.h"

namespace pellor {
class Env;
}

namespace pellor::keepd {

// The account the archive belongs to: the owner of archive_dir, else of
// manifest_dir, else this process's; none where files carry no owner (Windows).
std::optional<std::uint32_t> archive_owner(const Config& config, Env& env);

// For a command that writes into the service's folders: run by the archive's
// owner ("run as keepd" otherwise), and every folder by the rule: archive_dir
// and every folder below it, manifest_dir, index_dir and the folders of
// key_file and token_file (spool_dir is shared with the mail account). The
// error's text is the one line to print; nothing has been written.
[[nodiscard]] Status check_service_folders(const Config& config, Env& env);

// The line of the first refused folder, judged for the archive's owner, for
// `status` and HEALTH; none when every folder passes.
std::optional<std::string> refused_service_folder(const Config& config, Env& env);

}  // namespace pellor::keepd
