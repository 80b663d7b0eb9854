// The setup commands: init (folders, archive key and control tokens of a new
// installation) and register (keepcap into the mail server).
#include <algorithm>
#include <vector>

#include "cipher.h"
#include "commands.h"
#include "dates.h"
#include "platform/env.h"
#include "platform/file_access.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "platform/target.h"
#include "register.h"
#include "spool.h"
#include "store.h"
#include "tokens.h"

namespace pellor::keepd {
namespace {

std::string octal_mode(unsigned mode) {
  std::string out = "0";
  for (int shift = 6; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  return out;
}

// The folder that must be made for the account: the first missing one on the
// way to `dir` (its parent exists), or `dir`'s parent when only `dir` is missing.
std::string first_missing_folder(const std::string& dir) {
  std::string missing = dir;
  for (std::string parent = fs::parent_path(missing); !parent.empty() && parent != missing && !fs::name_exists(parent);
       parent = fs::parent_path(parent))
    missing = parent;
  return missing;
}

// A folder the account may not make: which folder must be made for it, by whom.
std::string create_failure_hint(const std::string& dir, const Error& e) {
  if (e.kind != ErrorKind::PermissionDenied) return {};
  const std::string account = os::account_name();
  const std::string missing = first_missing_folder(dir);
  const std::string parent = fs::parent_path(missing);
  if (os::kWindows)
    return "; " + account + " may not create folders in " + parent + ": create " + missing +
           " and give that account full control of it";
  return "; " + account + " may not create folders in " + parent + ": create " + missing +
         " for that account first (as root: install -d -o " + account + " -m 0755 " + missing + ")";
}

// Fan-out folders ("ab" below the archive folder) there now.
size_t fan_out_folders(const std::string& archive_dir) {
  auto entries = fs::list_dir(archive_dir);
  if (!entries) return 0;
  return static_cast<size_t>(std::count_if(entries->begin(), entries->end(), [](const fs::DirEntry& e) {
    return e.is_dir && e.name.size() == 2 && e.name != kStagingDirName;
  }));
}

}  // namespace

// Running init again changes nothing that exists: the same key and tokens are
// read and the same summary printed.
int handle_init_command(const Config& config, const Words&, Console& console) {
  // Folders made before by someone else are taken as they are; what they let
  // others do is said once per folder, so it can be narrowed: by the mode bits
  // where there are any, else by the access list.
  auto adopted = [&](const std::string& dir, unsigned mode, bool secret) {
    if (auto access = fs::get_file_access(dir); access && access->has_mode_bits) {
      if ((access->mode & 0777 & ~mode) != 0)
        console.err("warning: " + dir + " is open to more accounts than it needs (mode " + octal_mode(access->mode) +
                    ", wanted " + octal_mode(mode) + ")\n");
      return;
    }
    // On Windows a keys folder passes its rules on, so who may read it counts too.
    auto who = secret ? fs::readers_beyond_owner(dir) : fs::foreign_control(dir);
    if (secret && who && who->empty()) who = fs::foreign_control(dir);
    if (who && !who->empty())
      console.err("warning: init adopted existing folder " + dir + " with wider access (" + *who + ")\n");
  };
  // The mail server's account writes the spool; the rest is the service's alone.
  const std::pair<const std::string*, unsigned> folders[] = {{&config.spool_dir, kSpoolFolderMode},
                                                             {&config.archive_dir, kArchiveFolderMode},
                                                             {&config.manifest_dir, kArchiveFolderMode},
                                                             {&config.index_dir, kArchiveFolderMode}};
  for (const auto& [dir, mode] : folders) {
    const bool existed = fs::name_exists(*dir);
    if (auto s = fs::create_dirs(*dir, mode); !s) {
      console.err("init: cannot create " + *dir + ": " + s.error().text + create_failure_hint(*dir, s.error()) + "\n");
      return 1;
    }
    if (!existed) {
      // The umask must not decide who reads the archive.
      (void)fs::set_mode(*dir, mode);
    } else {
      adopted(*dir, mode, false);
    }
  }
  if (auto staging = prepare_staging_folder(Env::Default(), config.archive_dir); !staging) {
    console.err("init: " + staging.error().text + "\n");
    return 1;
  }
  // The folders of the key and the tokens get private access lists (Windows),
  // also when they were there before. A failure here is left to the key
  // step, which then reports the real cause.
  std::vector<std::string> key_dirs;
  for (const std::string* file : {&config.key_file, &config.token_file}) {
    std::string dir = fs::parent_path(*file);
    if (dir.empty() || std::find(key_dirs.begin(), key_dirs.end(), dir) != key_dirs.end()) continue;
    if (fs::is_dir(dir)) {
      // A keys folder that is also one of the folders above was named there.
      if (std::none_of(std::begin(folders), std::end(folders), [&](const auto& f) { return *f.first == dir; }))
        adopted(dir, 0700, true);
      // Its private list passes on to everything below: only a folder of the secrets'
      // own gets it, never one that holds the spool or the archive (the files are
      // private of their own anyway).
      const bool holds_data = std::any_of(std::begin(folders), std::end(folders), [&](const auto& f) {
        for (std::string up = *f.first; !up.empty(); up = fs::parent_path(up)) {
          if (up == dir) return true;
          if (fs::parent_path(up) == up) break;
        }
        return false;
      });
      if (!holds_data) (void)fs::make_private(dir);
    } else {
      (void)create_private_dirs(dir);
    }
    key_dirs.push_back(std::move(dir));
  }

  console.out("pellor-journal init \u2014 " + std::string(kVersion) + "\n");
  console.out("  spool    : " + config.spool_dir + "\n");
  console.out("  archive  : " + config.archive_dir + "\n");
  console.out("  integrity: " + config.manifest_dir + "\n");
  console.out("  index    : " + config.index_dir + "\n");
  console.out("  config   : " + config_file_label(config.config_file) + "\n");

  if (config.encrypt) {
    if (auto key = load_or_create_archive_key(config.key_file, config.archive_dir); !key) {
      console.err("init: key setup failed: " + key.error().text + "\n");
      return 1;
    }
    console.out("\n[key] encryption ENABLED \u2014 archive key ready: " + config.key_file + "\n");
    console.out("      *** BACK UP THIS KEY FILE NOW, OFFLINE AND SEPARATELY. ***\n");
    console.out("      Losing it makes the entire archive permanently unreadable\n");
    console.out("      (availability is a GoBD principle). It is generated once and\n");
    console.out("      never rotated in place.\n");
  } else {
    // Quoted as written, so a value that does not turn encryption on (TRUE, Yes) is seen as such.
    console.out("\n[key] encryption DISABLED (encrypt=" + config.encrypt_setting.value_or("false") +
                "). For production set encrypt=true\n");
    console.out("      in the config and re-run `keepd init` to generate the key.\n");
  }

  if (auto tokens = load_or_create_api_tokens(config.token_file); !tokens) {
    console.err("init: token setup failed: " + tokens.error().text + "\n");
    return 1;
  }
  for (const std::string* file : {&config.key_file, &config.token_file}) {
    if (file == &config.key_file && !config.encrypt) continue;
    if (auto s = fs::make_private(*file); !s) {
      console.err("init: cannot limit access to " + *file + ": " + s.error().text + "\n");
      return 1;
    }
  }
  console.out("\n[api] control tokens (" + config.token_file + "):\n");
  // A switched-off page has no address to open.
  std::string web = bind_is_off(config.web_bind) ? std::string("off") : "http://" + config.web_bind + "/";
  console.out("      API bind: " + config.api_bind + "    Web UI: " + web + "\n");

  console.out("\n[worm] make the archive append-only (deletes then need an audited admin action):\n");
  if (os::kWindows) {
    // harden-worm.ps1 leaves the staging folder deletable.
    console.out("      run the bundled harden-worm.ps1, or set a Deny-Delete ACL on\n");
    console.out("      " + config.archive_dir + "\n");
  } else {
    // Objects get their names by link() from the staging folder, which must stay
    // deletable: the attribute goes on the archive folder and its fan-out folders only.
    const std::string staging = fs::join_path(config.archive_dir, kStagingDirName);
    // Fan-out folders come with the first records: none to name on a new archive.
    const size_t fan_outs = fan_out_folders(config.archive_dir);
    console.out("      set the append-only attribute (chattr +a) on the archive folder\n");
    console.out("      " + config.archive_dir + "\n");
    console.out(std::string(fan_outs == 0 ? "      and, once records are archived, " : "      and ") +
                "on its two levels of fan-out folders (" + fs::join_path(config.archive_dir, "??") + " and\n");
    console.out("      " + fs::join_path(config.archive_dir, "?\?/?\?") +
                (fan_outs == 0 ? std::string("; none exist yet") : "; " + std::to_string(fan_outs) + " at the top now") +
                "), never on " + staging + ";\n");
    console.out("      folders made later do not inherit it, and a purge fails on folders that carry it.\n");
  }
  // The order of README's first installation.
  const std::string account = os::account_name();
  console.out("\nnext steps, in this order:\n");
  if (os::kWindows)
    console.out("  1. grant the mail server's account Modify on " + config.spool_dir + "\n");
  else
    console.out("  1. give " + config.spool_dir + " a group that " + account +
                " shares with the mail server's account\n"
                "     (as root: chgrp <group> " + config.spool_dir + " && chmod 2770 " + config.spool_dir + ")\n");
  console.out("  2. copy keepcap to " + config.filter_exe + " and write keepcap.cfg beside it with\n"
              "     spool_dir = " + config.spool_dir + "\n");
  console.out("  3. start keepd run under your service manager as " + account + ", the owner of these folders\n");
  console.out("  4. keepd register shows the mail server's changes; keepd register --apply makes them;\n"
              "     then restart the mail server\n");
  console.out("\ninit complete. Start the service:  keepd run\n");
  return 0;
}

namespace {

// keepcap reads its settings beside itself, then at the fixed path (the mail
// server's environment, which may name another file, is not known here).
std::string keepcap_spool_dir(const std::string& filter_exe, std::string& settings_path) {
  const std::string folder = fs::parent_path(filter_exe);
  auto file = load_config_file({fs::join_path(folder.empty() ? "." : folder, "keepcap.cfg"),
                                "/etc/pellor-journal/keepcap.cfg"},
                               {});
  if (!file) {
    settings_path = file.error().text;
    return {};
  }
  settings_path = config_file_label(file->path);
  return config_get_or(file->map, "spool_dir", std::string(kDataRoot) + "spool");
}

// A filter that is not there, or that spools where keepd does not look, loses
// every message (fail-closed: the mail server holds them).
void warn_about_filter(const Config& config, Console& console) {
  if (!fs::name_exists(config.filter_exe)) {
    console.err("warning: filter_exe " + config.filter_exe +
                " does not exist; deploy keepcap there before applying\n");
    return;
  }
  std::string settings;
  std::string spool = keepcap_spool_dir(config.filter_exe, settings);
  if (spool != config.spool_dir)
    console.err("warning: keepcap's settings (" + settings + ") give spool_dir " +
                (spool.empty() ? std::string("(unreadable)") : spool) + ", but keepd reads " + config.spool_dir +
                "; both must name one folder\n");
}

}  // namespace

int handle_register_command(const Config& config, const Words& words, Console& console) {
  const std::string& dir = config.mail_settings_dir;
  auto plan = read_registration_plan(dir, config.filter_name, config.filter_exe);
  if (!plan) {
    console.err("register failed: " + plan.error().text + "\n");
    return 1;
  }
  warn_about_filter(config, console);

  std::string out = "Mail server registration plan (settings dir: " + dir + ")\n";
  for (const auto& f : plan->files) out += "  - " + f.line + "\n";
  if (plan->blocked()) {
    // Nothing is written, so the other files do not name a filter the server would not start.
    console.out(out);
    return 1;
  }
  if (!plan->needs_change()) {
    console.out(out + "already registered \xE2\x80\x94 nothing to do.\n");
    return 0;
  }
  if (!has_flag(words, "--apply")) {
    // What --apply would add, as the files will hold it.
    const std::string added[] = {config.filter_exe + "\n",
                                 external_filter_stanza(config.filter_name, config.filter_exe) + "\n",
                                 external_filter_rule(config.filter_name)};
    out += "\nlines --apply adds:\n";
    for (size_t i = 0; i < plan->files.size(); ++i) {
      if (!plan->files[i].new_content) continue;
      out += "  " + std::string(plan->file_names[i]) + ":\n";
      for (std::string_view rest = added[i]; !rest.empty();) {
        const size_t nl = rest.find('\n');
        out += "    " + std::string(rest.substr(0, nl)) + "\n";
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      }
    }
    out += "--apply writes them as " + os::account_name() + " (this account), which must be allowed to change the "
           "files in " + dir + ".\n";
    console.out(out +
                "\nDRY RUN \xE2\x80\x94 no files changed. Re-run with --apply to write (each file is backed up "
                "first).\n"
                "SAFETY: keepcap is fail-closed. Deploy the exe to " +
                config.filter_exe +
                " and ensure keepd is running BEFORE applying, or the mail server will hold mail. Restart the "
                "mail server after applying.\n");
    return 0;
  }
  console.out(out);

  auto written = apply_registration_plan(dir, *plan, get_unix_seconds());
  if (!written) {
    console.err("register apply failed: " + written.error().text + "\n");
    return 1;
  }
  std::string done = "\napplied. Files written (backups made):\n";
  for (const auto& p : *written) done += "  - " + p + "\n";
  console.out(done + "Now restart the mail server to load the changes.\n");
  return 0;
}

}  // namespace pellor::keepd
