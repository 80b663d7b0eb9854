#include "tokens.h"

#include <sodium.h>

#include <array>
#include <cstdio>

#include "own_files.h"
#include "platform/env.h"
#include "platform/file_access.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/os.h"
#include "platform/target.h"
#include "text.h"

namespace pellor::keepd {
namespace {

bool same_secret(const std::string& stored, std::string_view presented) {
  if (stored.empty() || stored.size() != presented.size()) return false;
  return sodium_memcmp(stored.data(), presented.data(), stored.size()) == 0;
}

std::string hex(const unsigned char* bytes, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

// What the file holds now: tokens, none (missing or unusable), or a read error.
Result<std::optional<ApiTokens>> read_tokens(const std::string& path) {
  auto text = fs::read_file(path, fs::Links::Refuse);
  if (!text) {
    if (text.error().is_not_found()) return std::optional<ApiTokens>{};
    return fail(with_path(text.error(), path));
  }
  if (!is_valid_utf8(*text)) return std::optional<ApiTokens>{};
  return parse_api_tokens(*text);
}

}  // namespace

std::string_view role_name(Role role) { return role == Role::Admin ? "admin" : "auditor"; }

void warn_if_readable_by_others(const std::string& path, std::string_view what, Console& console) {
  auto who = fs::readers_beyond_owner(path);
  if (!who || who->empty()) return;
  console.err("warning: " + std::string(what) + " " + path + " is readable by group or others (" + *who + ")\n");
}

// The folder of a secret that is there: its access list passes on to every
// secret made in it later.
bool check_keys_folder(const std::string& secret) {
  if (!os::kWindows || fs::parent_path(secret).empty()) return false;
  auto info = fs::stat_path(secret);
  return info && info->is_file;
}

void warn_if_token_file_exposed(const std::string& path, Console& console) {
  warn_if_readable_by_others(path, "token file", console);
  if (check_keys_folder(path)) warn_if_readable_by_others(fs::parent_path(path), "keys folder", console);
}

void warn_if_key_file_exposed(const std::string& path, const std::string& token_file, Console& console) {
  if (auto info = fs::stat_path(path); !info || !info->is_file) return;
  warn_if_readable_by_others(path, "key file", console);
  const std::string dir = fs::parent_path(path);
  if (check_keys_folder(path) && !(check_keys_folder(token_file) && dir == fs::parent_path(token_file)))
    warn_if_readable_by_others(dir, "keys folder", console);
}

Status create_private_dirs(const std::string& dir) {
  if (dir.empty() || fs::is_dir(dir)) return {};
  if (auto s = fs::create_dirs(dir, 0700); !s) return s;
  return fs::make_private(dir);
}

std::optional<ApiTokens> parse_api_tokens(std::string_view text) {
  ApiTokens tokens;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view key = line.substr(0, tab);
    std::string value(trim_white_space(line.substr(tab + 1)));
    if (key == "admin") tokens.admin = std::move(value);
    else if (key == "auditor") tokens.auditor = std::move(value);
  }
  if (tokens.admin.empty() || tokens.auditor.empty()) return std::nullopt;
  return tokens;
}

Result<ApiTokens> load_service_api_tokens(const std::string& path) {
  // Tokens another account could have written would give it the admin role.
  if (auto me = service_account(Env::Default()))
    if (auto s = check_own_secret(Env::Default(), path, "token file", *me); !s) return fail(s.error());
  return load_or_create_api_tokens(path);
}

Result<ApiTokens> load_or_create_api_tokens(const std::string& path) {
  PELLOR_TRY(existing, read_tokens(path));
  if (existing) return *existing;

  if (auto s = create_private_dirs(fs::parent_path(path)); !s)
    return fail(with_context(s.error(), "cannot create " + fs::parent_path(path) + ": "));
  // Two servers of one `run` (or two processes) may get here together; the
  // lock makes the second one find the first one's file.
  PELLOR_TRY(lock, os::lock_file_exclusive(path + ".lock"));
  PELLOR_TRY(again, read_tokens(path));
  if (again) return *again;

  std::array<unsigned char, 32> random{};
  if (auto s = os::random_bytes(random); !s) return fail(s.error());
  ApiTokens tokens{hex(random.data(), 16), hex(random.data() + 16, 16)};
  sodium_memzero(random.data(), random.size());
  std::string content = "admin\t" + tokens.admin + "\nauditor\t" + tokens.auditor + "\n";

  if (fs::exists(path)) {
    if (auto s = fs::remove_file(path); !s) return fail(with_context(s.error(), "remove " + path + ": "));
  }
  auto created = fs::write_file(path, content, fs::WriteOptions::exclusive_secret());
  sodium_memzero(content.data(), content.size());
  if (!created) {
    // Someone that does not take the lock got there first: use their pair.
    if (created.error().kind == ErrorKind::AlreadyExists) {
      PELLOR_TRY(theirs, read_tokens(path));
      if (theirs) return *theirs;
    }
    return fail(with_path(created.error(), path));
  }
  if (auto s = fs::make_private(path); !s) return fail(with_path(s.error(), path));
  return tokens;
}

bool starts_with_token(const std::string& token, std::string_view line) {
  if (token.empty() || line.size() <= token.size()) return false;
  const char next = line[token.size()];
  // Compared in constant time like a whole token: this is a guess at the secret too.
  return same_secret(token, line.substr(0, token.size())) && (next == ' ' || next == '\t');
}

std::optional<Role> resolve_token_role(const std::string& admin, const std::string& auditor,
                                       std::string_view presented) {
  // Both comparisons always run, so the time does not tell which role matched.
  bool is_admin = same_secret(admin, presented);
  bool is_auditor = same_secret(auditor, presented);
  if (is_admin) return Role::Admin;
  if (is_auditor) return Role::Auditor;
  return std::nullopt;
}

}  // namespace pellor::keepd
