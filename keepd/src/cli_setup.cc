// The setup commands: init (folders, archive key and control tokens of a new
// installation) and register (keepcap into the mail server).
#include <algorithm>
#include <vector>

#include "cipher.h"
#include "commands.h"
#include "dates.h"
#include "platform/file_access.h"
#include "platform/fs.h"
#include "platform/target.h"
#include "register.h"
#include "store.h"
#include "tokens.h"

namespace pellor::keepd {

// Running init again changes nothing that exists: the same key and tokens are
// read and the same summary printed.
int handle_init_command(const Config& config, const Words&, Console& console) {
  // Folders made before by someone else are taken as they are; what they let
  // others do is said, so it can be narrowed.
  auto adopted = [&](const std::string& dir, bool secret) {
    // On Windows a keys folder passes its rules on, so who may read it counts too.
    const bool readers = secret && os::kWindows;
    auto who = readers ? fs::readers_beyond_owner(dir) : fs::foreign_control(dir);
    if (readers && who && who->empty()) who = fs::foreign_control(dir);
    if (who && !who->empty())
      console.err("warning: init adopted existing folder " + dir + " with wider access (" + *who + ")\n");
  };
  for (const std::string* dir : {&config.spool_dir, &config.archive_dir, &config.manifest_dir, &config.index_dir}) {
    if (fs::is_dir(*dir)) adopted(*dir, false);
    if (auto s = fs::create_dirs(*dir); !s) {
      console.err("init: cannot create " + *dir + ": " + s.error().text + "\n");
      return 1;
    }
  }
  // The folders of the key and the tokens get private access lists (Windows),
  // also when they were there before. A failure here is left to the key
  // step, which then reports the real cause.
  std::vector<std::string> key_dirs;
  for (const std::string* file : {&config.key_file, &config.token_file}) {
    std::string dir = fs::parent_path(*file);
    if (dir.empty() || std::find(key_dirs.begin(), key_dirs.end(), dir) != key_dirs.end()) continue;
    if (fs::is_dir(dir)) {
      adopted(dir, true);
      (void)fs::make_private(dir);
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
    console.out("      set the append-only attribute (chattr +a) on the archive folder\n");
    console.out("      " + config.archive_dir + "\n");
    console.out("      and on its two levels of fan-out folders (" + fs::join_path(config.archive_dir, "??") + " and\n");
    console.out("      " + fs::join_path(config.archive_dir, "?\?/?\?") + "), never on " + staging + ";\n");
    console.out("      folders made later do not inherit it, and a purge fails on folders that carry it.\n");
  }
  console.out("\ninit complete. Start the service:  keepd run\n");
  return 0;
}

int handle_register_command(const Config& config, const Words& words, Console& console) {
  const std::string& dir = config.mail_settings_dir;
  auto plan = read_registration_plan(dir, config.filter_name, config.filter_exe);
  if (!plan) {
    console.err("register failed: " + plan.error().text + "\n");
    return 0;
  }

  std::string out = "Mail server registration plan (settings dir: " + dir + ")\n";
  for (const auto& f : plan->files) out += "  - " + f.line + "\n";
  if (!plan->needs_change()) {
    console.out(out + "already registered \xE2\x80\x94 nothing to do.\n");
    return 0;
  }
  if (!has_flag(words, "--apply")) {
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
    return 0;
  }
  std::string done = "\napplied. Files written (backups made):\n";
  for (const auto& p : *written) done += "  - " + p + "\n";
  console.out(done + "Now restart the mail server to load the changes.\n");
  return 0;
}

}  // namespace pellor::keepd
