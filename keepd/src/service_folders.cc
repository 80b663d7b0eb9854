/*
 * Checks that the service's folders belong to the archive's account and pass the folder rule.
 * owner_of_archive takes the owner of the first resolvable archive_dir or manifest_dir, and falls
 * back to this process's account. check_service_folders refuses an owner other than this process
 * and then checks with mending on. refused_service_folder checks the same folders for the owner
 * without mending and returns the first refusal's text.
 */
#include "service_folders.h"

#include "own_files.h"
#include "platform/env.h"

namespace pellor::keepd {
namespace {

Status check_folders_for(const Config& config, Env& env, std::uint32_t service, bool mend) {
  // archive_dir is checked as a whole tree and the others one folder each; the first failure stops
  // the checks.
  if (auto s = check_own_folder_tree(env, config.archive_dir, service, mend); !s) return s;
  for (const std::string& folder : {config.manifest_dir, config.index_dir, fs::parent_path(config.key_file),
                                    fs::parent_path(config.token_file)}) {
    // Skipped when a key or token path has no folder part.
    if (folder.empty()) continue;
    if (auto s = check_configured_folder(env, folder, service, mend); !s) return s;
  }
  return {};
}

struct Owner {
  std::uint32_t id;
  std::string folder;  // the folder it owns; empty for this process
};

std::optional<Owner> owner_of_archive(const Config& config, Env& env) {
  for (const std::string& folder : {config.archive_dir, config.manifest_dir}) {
    auto real = env.resolve_links(folder);
    // A folder whose links cannot be resolved, such as one not yet made, gives no owner, so the
    // next folder is tried.
    if (!real) continue;
    auto facts = env.path_facts(*real);
    if (facts && facts->is_dir && facts->has_owner) return Owner{facts->owner, folder};
  }
  // The folder is left empty here, but this owner is this process, so the mismatch message never
  // quotes it.
  if (auto me = service_account(env)) return Owner{*me, {}};
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> archive_owner(const Config& config, Env& env) {
  if (auto owner = owner_of_archive(config, env)) return owner->id;
  return std::nullopt;
}

Status check_service_folders(const Config& config, Env& env) {
  const auto me = service_account(env);
  // Without a service account there is nothing to compare or check against, so it passes.
  if (!me) return {};
  const auto owner = owner_of_archive(config, env);
  if (owner && owner->id != *me) {
    // Files this account made there (a manifest, an index line) would be ones
    // the service can neither replace nor trust.
    const std::string name = env.account_name(owner->id);
    return fail(ErrorKind::InvalidInput, owner->folder + " belongs to " + name + ", not to " +
                                             env.account_name(*me) + ": run as " + name);
  }
  return check_folders_for(config, env, *me, true);
}

std::optional<std::string> refused_service_folder(const Config& config, Env& env) {
  const auto owner = archive_owner(config, env);
  if (!owner) return std::nullopt;
  if (auto s = check_folders_for(config, env, *owner, false); !s) return s.error().text;
  return std::nullopt;
}

}  // namespace pellor::keepd
