#include "register.h"

#include "dates.h"
#include "platform/file_access.h"
#include "platform/fs.h"
#include "text.h"

namespace pellor::keepd {
namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != text.npos; }

std::string with_doubled_backslashes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\\') out.push_back('\\');
  }
  return out;
}

// A stale file of this name (an earlier run in the same second, a crash) is ours to replace.
Status remove_if_present(const std::string& path) {
  if (auto s = fs::remove_file(path); !s && !s.error().is_not_found()) return s;
  return {};
}

// A new file holding `data`, given the access of the original before anything
// else can open it by name with wider rights. A caller who may not give files
// away keeps the copy as its own, readable by no one else.
Status create_with_access(const std::string& path, std::string_view data, const fs::FileAccess& access) {
  if (auto s = remove_if_present(path); !s) return s;
  if (auto s = fs::write_file(path, data, fs::WriteOptions::exclusive(access.mode & 0700)); !s) return s;
  if (auto s = fs::set_file_access(path, access); !s && !fs::is_not_permitted(s.error())) {
    (void)fs::remove_file(path);
    return s;
  }
  return {};
}

// New content for a settings file, keeping who may read and write it. Only the
// owner or root can give a replacement file the original's owner; anyone else
// who may write the file writes into it (its backup exists by then).
Status rewrite_keeping_access(const std::string& target, std::string_view data, const fs::FileAccess& access) {
  auto replaced =
      fs::write_file(target, data, fs::WriteOptions::replace(access.mode, fs::FileOwner{access.owner, access.group}));
  if (replaced || !fs::is_not_permitted(replaced.error())) return replaced;
  return fs::write_file(target, data, fs::WriteOptions::in_place(access.mode));
}

// The first ")" at or after `from` outside double-quoted values, where a
// backslash escapes the next character; npos when there is none.
size_t find_list_close(std::string_view text, size_t from) {
  bool quoted = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ')') {
      return i;
    }
  }
  return text.npos;
}

Result<std::string> read_settings_text(const std::string& dir, std::string_view name) {
  const std::string path = fs::join_path(dir, name);
  auto bytes = fs::read_file(path);
  if (!bytes) return fail(with_path(bytes.error(), path));
  if (!is_valid_utf8(*bytes)) return fail(ErrorKind::InvalidData, std::string(name) + " is not valid UTF-8 text");
  return std::move(*bytes);
}

// The error of a step on `path`, naming it.
Error on_path(const std::string& path, const Error& e) { return with_context(e, path + ": "); }

}  // namespace

bool RegistrationPlan::needs_change() const {
  for (const auto& f : files)
    if (f.new_content) return true;
  return false;
}

std::string external_filter_stanza(std::string_view filter_name, std::string_view filter_exe) {
  return "{Enabled=YES;LogLevel=3;Name=" + std::string(filter_name) + ";ProgramName=\"" +
         with_doubled_backslashes(filter_exe) + "\";RestartPause=30s;Timeout=30s;}";
}

std::string external_filter_rule(std::string_view filter_name) {
  const std::string n(filter_name);
  return "  (\n"
         "    6,\n"
         "    " + n + ",\n"
         "    ((\"Message Size\", \"greater than\", 0)),\n"
         "    ((ExternalFilter, " + n + "))\n"
         "  ),\n";
}

FilePlan plan_child_procs(std::string_view text, std::string_view filter_exe) {
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == text.npos) end = text.size();
    // Trimming also drops the CR of a CR LF line end.
    if (trim_white_space(text.substr(begin, end - begin)) == filter_exe)
      return {"ChildProcs.data: already present", std::nullopt};
    begin = end + 1;
  }
  std::string out(text);
  if (!out.ends_with('\n')) out.push_back('\n');
  out += filter_exe;
  out.push_back('\n');
  return {"ChildProcs.data: add program path", std::move(out)};
}

Result<FilePlan> plan_main_settings(std::string_view text, std::string_view filter_name,
                                    std::string_view filter_exe) {
  if (contains(text, "Name=" + std::string(filter_name) + ";"))
    return FilePlan{"Main.settings: ExternalFilters stanza already present", std::nullopt};

  constexpr std::string_view kAnchor = "ExternalFilters = (";
  size_t anchor = text.find(kAnchor);
  size_t start = anchor == text.npos ? text.npos : anchor + kAnchor.size();
  // A ")" inside a quoted value (a program path) is text, as it is to the mail server.
  size_t close = start == text.npos ? text.npos : find_list_close(text, start);
  if (close == text.npos)
    return fail(ErrorKind::InvalidData, "could not locate ExternalFilters list in Main.settings");

  std::string_view inside = text.substr(start, close - start);
  std::string out(text.substr(0, start));
  if (!is_blank(inside)) {
    out += inside;
    if (!trim_white_space(inside).ends_with(',')) out.push_back(',');
  }
  out += external_filter_stanza(filter_name, filter_exe);
  out += text.substr(close);
  return FilePlan{"Main.settings: add ExternalFilters stanza (Enabled=YES)", std::move(out)};
}

Result<FilePlan> plan_rules_settings(std::string_view text, std::string_view filter_name) {
  const std::string n(filter_name);
  if (contains(text, "ExternalFilter, " + n) || contains(text, n + ",\n"))
    return FilePlan{"Rules.settings: rule already present", std::nullopt};

  size_t open = text.find('(');
  if (open == text.npos) return fail(ErrorKind::InvalidData, "could not parse Rules.settings outer list");
  size_t lf = text.find('\n', open);
  size_t at = lf == text.npos ? open + 1 : lf + 1;

  std::string out(text.substr(0, at));
  out += external_filter_rule(filter_name);
  out += text.substr(at);
  return FilePlan{"Rules.settings: add ExternalFilter rule (priority 6, all mail)", std::move(out)};
}

Result<RegistrationPlan> build_registration_plan(const SettingsReader& read, std::string_view filter_name,
                                                 std::string_view filter_exe) {
  RegistrationPlan plan;
  {
    PELLOR_TRY(text, read(kChildProcsFile));
    plan.files[0] = plan_child_procs(text, filter_exe);
  }
  {
    PELLOR_TRY(text, read(kMainSettingsFile));
    PELLOR_TRY(file, plan_main_settings(text, filter_name, filter_exe));
    plan.files[1] = std::move(file);
  }
  {
    PELLOR_TRY(text, read(kRulesSettingsFile));
    PELLOR_TRY(file, plan_rules_settings(text, filter_name));
    plan.files[2] = std::move(file);
  }
  return plan;
}

Status backup_and_write_settings_file(const std::string& settings_dir, std::uint64_t stamp,
                                      std::vector<std::string>& written, std::string_view file_name,
                                      const std::optional<std::string>& new_content) {
  if (!new_content) return {};
  const std::string path = fs::join_path(settings_dir, file_name);
  // A settings file that is a link is edited where it leads; the link stays.
  auto target = fs::resolve_links(path);
  if (!target) return fail(on_path(path, target.error()));
  auto access = fs::get_file_access(*target);
  if (!access) return fail(on_path(*target, access.error()));

  // The backup holds the file as it is now, with the same access (settings may
  // hold secrets), and exists before the file is touched.
  auto old_bytes = fs::read_file(*target);
  if (!old_bytes) return fail(on_path(*target, old_bytes.error()));
  const std::string backup = path + ".bak-register-" + std::to_string(stamp);
  if (auto s = create_with_access(backup, *old_bytes, *access); !s) return fail(on_path(backup, s.error()));

  // The mail server may read the file at any moment: where it can, the new
  // text goes to a private temporary file and is renamed over the file.
  if (auto s = rewrite_keeping_access(*target, *new_content, *access); !s) return fail(on_path(*target, s.error()));

  written.push_back(path);
  return {};
}

Result<RegistrationPlan> read_registration_plan(const std::string& settings_dir, std::string_view filter_name,
                                                std::string_view filter_exe) {
  return build_registration_plan([&](std::string_view name) { return read_settings_text(settings_dir, name); },
                                 filter_name, filter_exe);
}

Result<std::vector<std::string>> apply_registration_plan(const std::string& settings_dir,
                                                         const RegistrationPlan& plan, std::uint64_t stamp) {
  std::vector<std::string> written;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    if (auto s = backup_and_write_settings_file(settings_dir, stamp, written, plan.file_names[i],
                                                plan.files[i].new_content);
        !s)
      return fail(s.error());
  }
  return written;
}

}  // namespace pellor::keepd
