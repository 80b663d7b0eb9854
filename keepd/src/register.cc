#include "register.h"

#include <utility>

#include "dates.h"
#include "platform/env.h"
#include "platform/file_access.h"
#include "platform/file_reader.h"
#include "platform/fs.h"
#include "platform/os.h"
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
  fs::WriteOptions options = fs::WriteOptions::exclusive(access.mode & 0700);
  options.security = access.security;
  if (auto s = fs::write_file(path, data, options); !s) return s;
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
  fs::WriteOptions options = fs::WriteOptions::replace(access.mode, fs::FileOwner{access.owner, access.group});
  options.security = access.security;
  auto replaced = fs::write_file(target, data, options);
  if (replaced || !fs::is_not_permitted(replaced.error())) return replaced;
  return fs::write_file(target, data, fs::WriteOptions::in_place(access.mode));
}

// The mail server's settings syntax, as far as placing an entry needs it: items
// `key = value;`, where a value is a bare word, a quoted string ("..." in which a
// backslash escapes the next character), a list `(v, v)` or a dictionary `{k = v;}`,
// nested to any depth. Comments stand between tokens: "#" as the first character of
// a line, "//" to the end of the line, "/* ... */".
struct Field;
struct Value {
  enum class Kind { Word, List, Dict } kind = Kind::Word;
  std::string text;                                   // Word: a quoted string unescaped
  size_t open = 0, close = 0;                         // List/Dict: offsets of the brackets
  std::vector<Value> items;                           // List
  bool trailing_comma = false;                        // List: a "," after the last item
  std::vector<Field> fields;                          // Dict and the top level, in order
};
struct Field {
  std::string key;
  Value value;
};

class SettingsParser {
 public:
  explicit SettingsParser(std::string_view text) : text_(text) {}

  // The top-level items; none when the text does not follow the syntax.
  std::optional<std::vector<Field>> top_level() {
    Value top;
    if (!fields(top, '\0')) return std::nullopt;
    return std::move(top.fields);
  }

 private:
  bool at_line_start(size_t i) const {
    while (i > 0 && (text_[i - 1] == ' ' || text_[i - 1] == '\t')) --i;
    return i == 0 || text_[i - 1] == '\n' || text_[i - 1] == '\r';
  }

  // Skips white space and comments; false inside an unclosed comment.
  bool skip() {
    for (;;) {
      while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
      std::string_view rest = text_.substr(pos_);
      if ((rest.starts_with('#') && at_line_start(pos_)) || rest.starts_with("//")) {
        size_t lf = text_.find('\n', pos_);
        pos_ = lf == text_.npos ? text_.size() : lf + 1;
      } else if (rest.starts_with("/*")) {
        size_t end = text_.find("*/", pos_ + 2);
        if (end == text_.npos) return false;
        pos_ = end + 2;
      } else {
        return true;
      }
    }
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
  static bool is_word_char(char c) { return !is_space(c) && std::string_view("=;,(){}\"").find(c) == std::string_view::npos; }

  // The next character after white space and comments, or '\0' at the end; '\x01' for an unclosed comment.
  char peek() {
    if (!skip()) return '\x01';
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  bool word(std::string& out) {
    char c = peek();
    if (c == '"') {
      out.clear();
      for (++pos_; pos_ < text_.size(); ++pos_) {
        char ch = text_[pos_];
        if (ch == '"') {
          ++pos_;
          return true;
        }
        if (ch == '\\') {
          if (++pos_ >= text_.size()) return false;
          ch = text_[pos_];
        }
        out.push_back(ch);
      }
      return false;  // the quote never closes
    }
    size_t start = pos_;
    while (pos_ < text_.size() && is_word_char(text_[pos_])) {
      // A comment ends a word only where it could start a token.
      if (text_.substr(pos_).starts_with("/*")) break;
      ++pos_;
    }
    out.assign(text_.substr(start, pos_ - start));
    return pos_ > start;
  }

  bool value(Value& v, int depth) {
    if (depth > 64) return false;
    char c = peek();
    if (c == '(') {
      v.kind = Value::Kind::List;
      v.open = pos_++;
      for (;;) {
        if (peek() == ')') break;
        Value item;
        if (!value(item, depth + 1)) return false;
        v.items.push_back(std::move(item));
        v.trailing_comma = false;
        char sep = peek();
        if (sep == ',') {
          ++pos_;
          v.trailing_comma = true;
        } else if (sep != ')') {
          return false;
        }
      }
      v.close = pos_++;
      return true;
    }
    if (c == '{') {
      v.kind = Value::Kind::Dict;
      v.open = pos_++;
      if (!fields(v, '}')) return false;
      v.close = pos_++;
      return true;
    }
    v.kind = Value::Kind::Word;
    return word(v.text);
  }

  // `key = value` items up to `end` ('\0': the end of the text), each ended by ";"
  // (optional before `end`); stops at `end` without taking it.
  bool fields(Value& into, char end) {
    for (;;) {
      char c = peek();
      if (c == end) return true;
      if (c == '\0' || c == '\x01') return false;
      std::string key;
      if (!word(key)) return false;
      if (peek() != '=') return false;
      ++pos_;
      Value v;
      if (!value(v, 1)) return false;
      into.fields.push_back(Field{std::move(key), std::move(v)});
      char sep = peek();
      if (sep == ';') ++pos_;
      else if (sep != end) return false;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

const Value* field(const Value& dict, std::string_view key) {
  for (const auto& [k, v] : dict.fields)
    if (k == key) return &v;
  return nullptr;
}

std::string_view word_of(const Value* v) { return v && v->kind == Value::Kind::Word ? std::string_view(v->text) : ""; }

bool is_yes(std::string_view s) {
  return s.size() == 3 && (s[0] | 0x20) == 'y' && (s[1] | 0x20) == 'e' && (s[2] | 0x20) == 's';
}

// The error of a step on `path`, naming it.
Error on_path(const std::string& path, const Error& e) { return with_context(e, path + ": "); }

// Only the mail server's own files are edited: a link could lead anywhere (a root
// register would write where it points), and a file of a third account is not the
// server's to trust. Its account is the one owning the settings folder.
Status check_settings_file(const std::string& dir, const std::string& path) {
  // A name that opens, but not once links are refused, is a link.
  const fs::OpenOptions look{.no_wait = true};
  fs::OpenOptions look_here = look;
  look_here.refuse_links = true;
  if (Env::Default().open(path, look) && !Env::Default().open(path, look_here))
    return fail(ErrorKind::InvalidInput, path + " is a link; register edits only the settings file itself: "
                                         "put the file in the link's place or edit it by hand");
  auto me = os::effective_user();
  auto access = fs::get_file_access(path);
  if (!access) return fail(on_path(path, access.error()));
  if (!me || !access->has_mode_bits || access->owner == *me) return {};
  auto dir_access = fs::get_file_access(dir);
  if (!dir_access) return fail(on_path(dir, dir_access.error()));
  if (access->owner == dir_access->owner) return {};
  return fail(ErrorKind::InvalidInput,
              path + " is owned by user " + std::to_string(access->owner) + ", neither the one running register (" +
                  std::to_string(*me) + ") nor the mail server's (" + std::to_string(dir_access->owner) +
                  ", owner of " + dir + "); register edits only files of these two");
}

// The whole file, or an error when it holds more than kMaxSettingsBytes: read
// piece by piece, so a huge (or sparse) file is never held.
Result<std::string> read_bounded(const std::string& path) {
  PELLOR_TRY(reader, fs::FileReader::open(path));
  std::string out;
  char piece[65536];
  for (;;) {
    PELLOR_TRY(n, reader.read(piece, sizeof piece));
    if (n == 0) return out;
    if (out.size() + n > kMaxSettingsBytes)
      return fail(ErrorKind::InvalidData, "larger than " + std::to_string(kMaxSettingsBytes >> 20) +
                                              " MiB, more than any settings file holds; not read");
    out.append(piece, n);
  }
}

Result<std::string> read_settings_text(const std::string& dir, std::string_view name) {
  const std::string path = fs::join_path(dir, name);
  if (auto s = check_settings_file(dir, path); !s && !s.error().is_not_found()) return fail(s.error());
  auto bytes = read_bounded(path);
  if (!bytes) return fail(with_path(bytes.error(), path));
  if (!is_valid_utf8(*bytes)) return fail(ErrorKind::InvalidData, std::string(name) + " is not valid UTF-8 text");
  return std::move(*bytes);
}

}  // namespace

bool RegistrationPlan::needs_change() const {
  for (const auto& f : files)
    if (f.new_content) return true;
  return false;
}

bool RegistrationPlan::blocked() const {
  for (const auto& f : files)
    if (f.blocked) return true;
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
  auto not_found = [] {
    return fail(ErrorKind::InvalidData, "could not locate ExternalFilters list in Main.settings");
  };
  auto top = SettingsParser(text).top_level();
  if (!top) return not_found();
  // The top-level key of exactly this name; one inside an entry or a comment,
  // or one whose name only ends so, is another thing. Of two, which one the mail
  // server heeds is not ours to guess.
  const Value* list = nullptr;
  for (const auto& [key, v] : *top) {
    if (key != "ExternalFilters") continue;
    if (list) return fail(ErrorKind::InvalidData, std::string(kTwoFilterLists));
    list = &v;
  }
  if (!list || list->kind != Value::Kind::List) return not_found();

  for (const Value& entry : list->items) {
    if (entry.kind != Value::Kind::Dict || word_of(field(entry, "Name")) != filter_name) continue;
    // An entry of ours that would not start this program is no registration, and
    // changing someone's choice is theirs to make.
    std::string_view program = word_of(field(entry, "ProgramName"));
    if (!is_yes(word_of(field(entry, "Enabled"))))
      return FilePlan{"Main.settings: " + std::string(kRegisteredBut) + "disabled" + std::string(kChangeByHand),
                      std::nullopt, true};
    if (program != filter_exe)
      return FilePlan{"Main.settings: " + std::string(kRegisteredBut) + "at " + std::string(program) +
                          std::string(kChangeByHand),
                      std::nullopt, true};
    return FilePlan{"Main.settings: ExternalFilters stanza already present", std::nullopt};
  }

  const size_t start = list->open + 1;
  std::string_view inside = text.substr(start, list->close - start);
  std::string out(text.substr(0, start));
  if (list->items.empty()) {
    // Blanks alone give way to the stanza; comments stay before it.
    if (!is_blank(inside)) out += inside;
  } else {
    out += inside;
    if (!list->trailing_comma) out.push_back(',');
  }
  out += external_filter_stanza(filter_name, filter_exe);
  out += text.substr(list->close);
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
  // Checked again right before the write: the plan was made a moment ago.
  if (auto s = check_settings_file(settings_dir, path); !s) return s;
  const std::string& target = path;
  auto access = fs::get_file_access(target);
  if (!access) return fail(on_path(target, access.error()));

  // The backup holds the file as it is now, with the same access (settings may
  // hold secrets), and exists before the file is touched.
  auto old_bytes = read_bounded(target);
  if (!old_bytes) return fail(on_path(target, old_bytes.error()));
  const std::string backup = path + ".bak-register-" + std::to_string(stamp);
  if (auto s = create_with_access(backup, *old_bytes, *access); !s) return fail(on_path(backup, s.error()));

  // The mail server may read the file at any moment: where it can, the new
  // text goes to a private temporary file and is renamed over the file.
  if (auto s = rewrite_keeping_access(target, *new_content, *access); !s) return fail(on_path(target, s.error()));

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
