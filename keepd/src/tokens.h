// The two control tokens, the roles they grant and the token file that holds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "console.h"
#include "error.h"

namespace pellor::keepd {

enum class Role { Admin, Auditor };

std::string_view role_name(Role role);  // "admin", "auditor"

struct ApiTokens {
  std::string admin;    // never empty
  std::string auditor;  // never empty
};

// Reads the token file ("admin\t<token>\nauditor\t<token>\n"; CR LF and blanks
// around values do no harm, a later line wins). When it is missing, not UTF-8
// or lacks a non-empty token for either role, a fresh pair of 32-hex-digit
// tokens is made and the file (re)created with mode 0600. Creation is
// serialised through a lock file beside it and the file itself is created
// exclusively, so concurrent callers, threads or processes, all end up with
// the pair that the file holds. An unreadable existing file is an error and
// stays untouched.
[[nodiscard]] Result<ApiTokens> load_or_create_api_tokens(const std::string& path);
// As load_or_create_api_tokens, for a server that starts: a token file that is
// not the service's own (own_files.h: owner, one link, no other writer, its
// folder) is refused with its line, and the server does not start.
[[nodiscard]] Result<ApiTokens> load_service_api_tokens(const std::string& path);

// Writes "warning: token file <path> is readable by group or others (mode 0644)"
// to `console`'s error stream when the file's mode lets anyone but its owner
// read it; nothing when it is private or cannot be examined. Never shows the content.
// On Windows the folder of the file is examined too ("keys folder <path>"),
// with the groups named: "(Users, Everyone)".
void warn_if_token_file_exposed(const std::string& path, Console& console);
// The same for the archive key ("key file <path>") and, on Windows, its folder
// when that is not the token file's.
void warn_if_key_file_exposed(const std::string& path, const std::string& token_file, Console& console);

// Creates a missing folder for secrets (mode 0700, or on Windows an access
// list of the system, the administrators and this account only).
[[nodiscard]] Status create_private_dirs(const std::string& dir);

// The tokens of a file's text, or none when either is missing or empty.
std::optional<ApiTokens> parse_api_tokens(std::string_view text);

// Whether `line` is the (non-empty) `token` followed by white space and more: a
// client that put token and command on one line. Compared in constant time.
bool starts_with_token(const std::string& token, std::string_view line);

// admin when the presented token equals the (non-empty) admin token, else
// auditor when it equals the auditor token, else none. The comparison takes
// the same time wherever the texts differ.
std::optional<Role> resolve_token_role(const std::string& admin, const std::string& auditor,
                                       std::string_view presented);

}  // namespace pellor::keepd
