/*
 * Checks that the service's folders and secret files are owned by the service account and are not
 * writable by group or others. A refusal is a line that names the cause and a shell command to
 * mend it. The judge_ functions decide from path facts alone. The check_ functions fetch those
 * facts through Env, let a missing path pass, and may tighten a folder the service made to mode
 * 0700. The tree check walks real folders below the resolved root depth first and never follows
 * links.
 */
#include "own_files.h"

#include <cstdio>
#include <vector>

#include "platform/env.h"
#include "store.h"

namespace pellor {
namespace {

// Group and others write bits in octal; any of them set means someone other than the owner can
// write.
constexpr unsigned kOthersWrite = 022;

std::string mode_text(unsigned mode) {
  char text[16];
  // Only permission bits are shown, as four octal digits, so 0100755 prints as 0755.
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Quoted for a POSIX shell, so the mend can be pasted whatever the name holds.
std::string shell_quoted(const std::string& path) {
  std::string out = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), so a'b turns into 'a'\''b'.
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool is_fan_out_name(const std::string& name) {
  // Lowercase hex only, so "3f" matches but "3F" does not.
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return name.size() == 2 && hex(name[0]) && hex(name[1]);
}

Status refused(Env& env, std::string_view what, const std::string& path, const fs::PathFacts& facts,
               std::uint32_t service) {
  return fail(ErrorKind::InvalidInput, own_refusal_line(what, path, facts, env.account_name(facts.owner),
                                                        env.account_name(service), service));
}

}  // namespace

OwnVerdict judge_own_folder(const fs::PathFacts& f, std::uint32_t service, bool made_by_service) {
  if (f.is_link || !f.is_dir) return OwnVerdict::Refuse;
  // Without owner facts there is no owner to compare, so the folder passes.
  if (!f.has_owner) return OwnVerdict::Sound;
  if (f.owner != service) return OwnVerdict::Refuse;
  if ((f.mode & kOthersWrite) == 0) return OwnVerdict::Sound;
  // Only a folder the service made may be tightened; a writable folder of any other origin is
  // refused.
  return made_by_service ? OwnVerdict::Tighten : OwnVerdict::Refuse;
}

OwnVerdict judge_own_secret(const fs::PathFacts& f, std::uint32_t service) {
  if (f.is_link || !f.is_file) return OwnVerdict::Refuse;
  if (!f.has_owner) return OwnVerdict::Sound;
  // A secret file passes only with exactly one hard link, the service as owner, and no group or
  // other write bit.
  if (f.links != 1 || f.owner != service || (f.mode & kOthersWrite) != 0) return OwnVerdict::Refuse;
  return OwnVerdict::Sound;
}

std::string own_refusal_line(std::string_view what, const std::string& path, const fs::PathFacts& f,
                             const std::string& owner_name, const std::string& service_name,
                             std::uint32_t service) {
  const bool folder = what == "folder";
  const std::string q = shell_quoted(path);
  std::string why, mend;
  // Only the first matching cause is named, tested in this order: link, wrong kind, foreign owner,
  // extra links, then write bits.
  if (f.is_link) {
    why = "a link, not followed";
    mend = folder ? "rm " + q + " && mkdir -m 0700 " + q : "replace the link by the file itself";
  } else if (folder && !f.is_dir) {
    why = "not a folder";
    mend = "move it away and run the command again";
  } else if (!folder && !f.is_file) {
    why = "not a regular file";
    mend = "move it away and restore the file";
  } else if (f.has_owner && f.owner != service) {
    why = "owned by another account";
    mend = "chown " + service_name + " " + q + " && chmod go-w " + q;
  } else if (!folder && f.links != 1) {
    why = std::to_string(f.links) + " links to it";
    // cp -p followed by mv over the name leaves a fresh file with a single link.
    mend = "cp -p " + q + " " + shell_quoted(path + ".new") + " && mv " + shell_quoted(path + ".new") + " " + q;
  } else {
    why = "writable by group or others";
    mend = "chmod go-w " + q;
  }
  std::string line = std::string(what) + " refused: " + path + " (owner " + owner_name + ", mode " +
                     mode_text(f.mode);
  // Link counts are reported only for files.
  if (!folder) line += ", " + std::to_string(f.links) + (f.links == 1 ? " link" : " links");
  return line + "): " + why + "; mend: " + mend;
}

std::optional<std::uint32_t> service_account(Env& env) { return env.effective_user(); }

Status check_own_folder_rule(Env& env, const std::string& path, std::uint32_t service, bool made_by_service,
                             bool tighten) {
  auto facts = env.path_facts(path);
  if (!facts) {
    // A missing folder is no refusal; any other error from reading the facts is returned with the
    // path.
    if (facts.error().is_not_found()) return {};
    return fail(with_path(facts.error(), path));
  }
  switch (judge_own_folder(*facts, service, made_by_service)) {
    case OwnVerdict::Sound:
      return {};
    case OwnVerdict::Tighten:
      // When tightening is not asked for, a folder the service made passes unchanged.
      if (!tighten) return {};
      if (auto s = env.set_mode(path, 0700); !s) return fail(with_path(s.error(), path));
      return {};
    case OwnVerdict::Refuse:
      break;
  }
  return refused(env, "folder", path, *facts, service);
}

Status check_configured_folder(Env& env, const std::string& path, std::uint32_t service, bool tighten) {
  auto real = env.resolve_links(path);
  // A configured path that does not resolve, or that is not a folder, passes this check.
  if (!real) return {};
  auto facts = env.path_facts(*real);
  if (!facts || !facts->is_dir) return {};
  // The resolved path is judged, so a link to a folder is judged by its target; made_by_service is
  // false here, so a writable configured folder is refused and never tightened.
  return check_own_folder_rule(env, *real, service, false, tighten);
}

Status check_own_folder_tree(Env& env, const std::string& configured_root, std::uint32_t service, bool tighten) {
  if (auto s = check_configured_folder(env, configured_root, service, tighten); !s) return s;
  auto real_root = env.resolve_links(configured_root);
  if (!real_root || !env.is_dir(*real_root)) return {};
  const std::string& root = *real_root;
  // Depth first with an explicit list: the depth of a planted tree is no one's choice but its maker's.
  struct Pending {
    std::string path;
    int depth;
  };
  // The root has depth 0, and each folder pushed has one more than the folder it was listed from.
  std::vector<Pending> pending{{root, 0}};
  while (!pending.empty()) {
    Pending at = std::move(pending.back());
    pending.pop_back();
    auto entries = env.list_dir(at.path);
    if (!entries) {
      // A root that cannot be found when listed passes; any other folder that cannot be listed is
      // skipped here.
      if (at.depth == 0 && entries.error().is_not_found()) return {};
      continue;  // the walks report a folder they cannot list
    }
    for (const fs::DirEntry& e : *entries) {
      // Links and non-folders are not descended into, so the walk stays inside the real tree.
      if (e.is_link || !e.is_dir) continue;
      const std::string path = fs::join_path(at.path, e.name);
      // The store checks its staging folder itself, with its own line.
      if (at.depth == 0 && e.name == kStagingDirName) continue;
      // Two-hex-digit folders in the top two levels count as made by the service and may be
      // tightened: root/ab/cd qualifies, but root/ab/cd/ef does not.
      const bool ours = at.depth < 2 && is_fan_out_name(e.name);
      // The first refused folder ends the whole walk with its refusal line.
      if (auto s = check_own_folder_rule(env, path, service, ours, tighten); !s) return s;
      pending.push_back({path, at.depth + 1});
    }
  }
  return {};
}

Status check_own_secret(Env& env, const std::string& path, std::string_view what, std::uint32_t service) {
  auto facts = env.path_facts(path);
  if (!facts) {
    if (facts.error().is_not_found()) return {};
    return fail(with_path(facts.error(), path));
  }
  // A link or a folder in its place is the opener's to refuse, in its own words.
  if (facts->is_link || !facts->is_file) return {};
  if (judge_own_secret(*facts, service) != OwnVerdict::Sound) return refused(env, what, path, *facts, service);
  // The secret's parent folder must also pass the configured-folder rule, and a bare file name is
  // checked against ".".
  const std::string folder = fs::parent_path(path);
  return check_configured_folder(env, folder.empty() ? std::string(".") : folder, service);
}

}  // namespace pellor
