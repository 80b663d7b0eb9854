#include "control.h"

#include <array>

#include "dates.h"
#include "text.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kNotAvailable = "not available yet";

struct Request {
  const Config& config;
  Role role;
  std::string_view rest;
  Console& console;
};

using VerbHandler = ControlResult (*)(const Request&);

struct VerbSpec {
  std::string_view verb;
  bool admin_only;
  VerbHandler run;
};

std::unexpected<std::string> error(std::string_view text) { return std::unexpected(std::string(text)); }

// Text before the first blank (U+0020 only) and the trimmed text after it.
std::pair<std::string_view, std::string_view> split_first_blank(std::string_view text) {
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {text, {}};
  return {text.substr(0, blank), trim_white_space(text.substr(blank + 1))};
}

ControlResult ping(const Request& r) { return std::vector<std::string>{"role=" + std::string(role_name(r.role))}; }

ControlResult status(const Request&) { return error(kNotAvailable); }
ControlResult health(const Request&) { return error(kNotAvailable); }

ControlResult search(const Request& r) {
  if (r.rest.empty()) return error("usage: SEARCH <query>");
  return error(kNotAvailable);
}

ControlResult export_verb(const Request& r) {
  auto [out_dir, query] = split_first_blank(r.rest);
  if (out_dir.empty() || query.empty()) return error("usage: EXPORT <out_dir> <query>");
  return error(kNotAvailable);
}

ControlResult verify(const Request&) { return error(kNotAvailable); }
ControlResult retention(const Request&) { return error(kNotAvailable); }
ControlResult hold_list(const Request&) { return error(kNotAvailable); }

ControlResult classify(const Request& r) {
  auto words = split_white_space(r.rest);
  if (words.size() < 2) return error("usage: CLASSIFY <digest> <brief|beleg|buch>");
  auto cls = parse_retention_class(words[1]);
  if (!cls) return error("unknown class");
  return error(kNotAvailable);
}

ControlResult hold_add(const Request& r) {
  auto [id, query] = split_first_blank(r.rest);
  if (id.empty() || query.empty()) return error("usage: HOLD-ADD <id> <query>");
  return error(kNotAvailable);
}

ControlResult hold_release(const Request& r) {
  if (r.rest.empty()) return error("usage: HOLD-RELEASE <id>");
  return error(kNotAvailable);
}

ControlResult purge(const Request&) { return error(kNotAvailable); }

const std::array kVerbs = {
    VerbSpec{"PING", false, ping},
    VerbSpec{"STATUS", false, status},
    VerbSpec{"HEALTH", false, health},
    VerbSpec{"SEARCH", false, search},
    VerbSpec{"EXPORT", false, export_verb},
    VerbSpec{"VERIFY", false, verify},
    VerbSpec{"RETENTION", false, retention},
    VerbSpec{"HOLD-LIST", false, hold_list},
    VerbSpec{"CLASSIFY", true, classify},
    VerbSpec{"HOLD-ADD", true, hold_add},
    VerbSpec{"HOLD-RELEASE", true, hold_release},
    VerbSpec{"PURGE", true, purge},
};

}  // namespace

ControlResult execute_control_command(const Config& config, Role role, std::string_view line, Console& console) {
  auto [verb_text, rest] = split_first_blank(line);
  std::string verb = unicode_upper(verb_text);
  if (verb.empty()) return error("empty command");
  for (const auto& spec : kVerbs) {
    if (spec.verb != verb) continue;
    if (spec.admin_only && role != Role::Admin) return error("forbidden: admin role required");
    return spec.run(Request{config, role, rest, console});
  }
  return error("unknown command: " + verb);
}

}  // namespace pellor::keepd
