#include "retention.h"

#include <algorithm>

#include "commands.h"
#include "platform/fs.h"
#include "search.h"
#include "text.h"

namespace pellor::keepd {
namespace {

bool has_tab_or_break(std::string_view s) { return s.find_first_of("\t\n\r") != std::string_view::npos; }

// The side file's lines: LF ends a line, with a CR right before it; a last
// line without LF counts unchanged. Anything unreadable is an empty file.
std::vector<std::string> read_side_file_lines(const std::string& path) {
  std::vector<std::string> lines;
  auto text = fs::read_file(path);
  if (!text || !is_valid_utf8(*text)) return lines;
  std::string_view t = *text;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t lf = t.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.emplace_back(t.substr(pos));
      break;
    }
    std::string_view line = t.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    pos = lf + 1;
  }
  return lines;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (true) {
    size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(pos));
      return fields;
    }
    fields.push_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
}

struct HoldReplay {
  std::unordered_map<std::string, std::unordered_set<std::string>> added;
  std::unordered_set<std::string> released;
};

HoldReplay replay_holds(const std::string& path) {
  HoldReplay r;
  for (const auto& line : read_side_file_lines(path)) {
    auto f = split_tabs(line);
    if (f[0] == "ADD" && f.size() >= 3)
      r.added[std::string(f[1])].emplace(f[2]);
    else if (f[0] == "REL" && f.size() >= 2)
      r.released.emplace(f[1]);
  }
  return r;
}

Error invalid_id() { return Error{ErrorKind::InvalidInput, "hold id must not contain tab or line breaks", 0}; }

}  // namespace

Result<RetentionSidecar> open_retention_sidecar(const std::string& folder) {
  if (auto s = fs::create_dirs(folder); !s) return fail(s.error());
  return RetentionSidecar{fs::join_path(folder, "class.tsv"), fs::join_path(folder, "holds.tsv"),
                          fs::join_path(folder, "purge-audit.log")};
}

Status append_line(const std::string& path, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  return fs::append_file(path, line);
}

Status classify_record(const std::string& class_path, std::string_view digest, RetentionClass c) {
  if (has_tab_or_break(digest)) return fail(ErrorKind::InvalidInput, "digest must not contain tab or line breaks");
  return append_line(class_path, std::string(digest) + "\t" + std::string(retention_class_name(c)));
}

std::unordered_map<std::string, RetentionClass> load_class_overrides(const std::string& class_path) {
  std::unordered_map<std::string, RetentionClass> out;
  for (const auto& line : read_side_file_lines(class_path)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    auto c = parse_retention_class(std::string_view(line).substr(tab + 1));
    if (c) out.insert_or_assign(line.substr(0, tab), *c);
  }
  return out;
}

RetentionClass resolve_record_class(const RetentionRecord& record,
                                    const std::unordered_map<std::string, RetentionClass>& overrides) {
  if (auto it = overrides.find(record.digest); it != overrides.end()) return it->second;
  return parse_retention_class(record.retention).value_or(RetentionClass::Brief);
}

Result<std::uint64_t> add_hold(const std::string& holds_path, std::string_view id,
                               const std::vector<std::string>& digests, std::string_view note) {
  if (has_tab_or_break(id)) return fail(invalid_id());
  if (replay_holds(holds_path).released.contains(std::string(id)))
    return fail(ErrorKind::InvalidInput, "hold " + std::string(id) + " was released; use a new hold id");
  std::string time = std::to_string(get_unix_seconds());
  std::string clean_note(note);
  for (char& c : clean_note)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  for (const auto& d : digests) {
    if (auto s = append_line(holds_path, "ADD\t" + std::string(id) + "\t" + d + "\t" + time + "\t" + clean_note);
        !s)
      return fail(s.error());
  }
  return static_cast<std::uint64_t>(digests.size());
}

Status release_hold(const std::string& holds_path, std::string_view id) {
  if (has_tab_or_break(id)) return fail(invalid_id());
  return append_line(holds_path, "REL\t" + std::string(id) + "\t" + std::to_string(get_unix_seconds()));
}

std::unordered_set<std::string> load_active_hold_digests(const std::string& holds_path) {
  HoldReplay r = replay_holds(holds_path);
  std::unordered_set<std::string> held;
  for (auto& [id, digests] : r.added)
    if (!r.released.contains(id)) held.insert(digests.begin(), digests.end());
  return held;
}

std::vector<HoldSummary> list_holds(const std::string& holds_path) {
  HoldReplay r = replay_holds(holds_path);
  std::vector<HoldSummary> out;
  for (const auto& [id, digests] : r.added) out.push_back(HoldSummary{id, digests.size(), r.released.contains(id)});
  std::sort(out.begin(), out.end(), [](const HoldSummary& a, const HoldSummary& b) { return a.id < b.id; });
  return out;
}

int handle_classify_command(const Config& config, const Words& words, Console& console) {
  if (words.size() < 2) {
    console.err(kUsageClassify);
    return 2;
  }
  auto c = parse_retention_class(words[1]);
  if (!c) {
    console.err("unknown class " + words[1] + "; use one of: brief (6y) | beleg (8y) | buch (10y)\n");
    return 2;
  }
  auto sidecar = open_retention_sidecar(config.index_dir);
  if (!sidecar) {
    console.err("open retention sidecar: " + sidecar.error().text + "\n");
    return 1;
  }
  if (auto s = classify_record(sidecar->class_path, words[0], *c); !s) {
    console.err("classify failed: " + s.error().text + "\n");
    return 0;
  }
  console.out("classified " + first_characters(words[0], 12) + " as " + std::string(retention_class_name(*c)) +
              " (" + std::to_string(retention_years(*c)) + "y)\n");
  return 0;
}

int handle_hold_command(const Config& config, const Words& words, Console& console) {
  // Opened before the arguments are looked at, so even a usage error leaves index_dir behind.
  auto sidecar = open_retention_sidecar(config.index_dir);
  if (!sidecar) {
    console.err("open retention sidecar: " + sidecar.error().text + "\n");
    return 1;
  }
  std::string_view action = words.empty() ? std::string_view{} : std::string_view(words[0]);
  if (action == "add" && words.size() >= 3) {
    const std::string& id = words[1];
    std::string query = join_words(words, 2);
    IndexFiles index = open_index(config.index_dir, console);
    std::vector<std::string> digests;
    // A failed search places nothing on hold; its error is not shown.
    if (auto hits = search_index(index, query, kNoSearchLimit))
      for (auto& h : *hits) digests.push_back(std::move(h.digest));
    auto added = add_hold(sidecar->holds_path, id, digests, "query: " + query);
    if (!added) {
      console.err("hold add failed: " + added.error().text + "\n");
      return 0;
    }
    console.out("legal hold " + id + ": " + std::to_string(*added) + " record(s) placed on hold\n");
    return 0;
  }
  if (action == "list") {
    auto holds = list_holds(sidecar->holds_path);
    if (holds.empty()) {
      console.out("no legal holds\n");
      return 0;
    }
    std::string out;
    for (const auto& h : holds)
      out += "  " + h.id + "  " + std::to_string(h.records) + " record(s)" + (h.released ? "  [released]" : "") + "\n";
    console.out(out);
    return 0;
  }
  if (action == "release" && words.size() >= 2) {
    if (auto s = release_hold(sidecar->holds_path, words[1]); !s) {
      console.err("hold release failed: " + s.error().text + "\n");
      return 0;
    }
    console.out("legal hold " + words[1] + " released\n");
    return 0;
  }
  console.err(kUsageHold);
  return 2;
}

}  // namespace pellor::keepd
