#include "manifest.h"

#include <algorithm>
#include <limits>

#include "file_ext.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "sha256.h"
#include "store.h"
#include "text.h"

namespace pellor {
namespace {

constexpr std::string_view kReplyExtension = "tsr";
constexpr std::string_view kExhausted = "manifest sequence exhausted";

void append_escaped_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

std::string relative_to(const std::string& root, const std::string& path) {
  std::string_view rel = path;
  std::string prefix = root;
  if (!prefix.empty() && !fs::is_separator(prefix.back())) prefix.push_back(fs::kSeparator);
  if (!prefix.empty() && rel.starts_with(prefix)) rel.remove_prefix(prefix.size());
  // Manifests name folders with "/" on every platform; where the separator is
  // another byte, no name can hold that byte, so the swap loses nothing.
  if constexpr (fs::kSeparator != '/') {
    std::string swapped(rel);
    std::replace(swapped.begin(), swapped.end(), fs::kSeparator, '/');
    return manifest_rel_path(swapped);
  }
  return manifest_rel_path(rel);
}

void append_entry_lines(std::string& out, const std::vector<ManifestEntry>& entries) {
  for (const auto& e : entries) out.append(e.hash).append(" ").append(e.rel_path).append("\n");
}

bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "<number>.<ext>" with ext "manifest", or "<number>.manifest.tsr".
bool parse_numbered_name(std::string_view name, bool reply, std::uint64_t& seq) {
  if (reply) {
    if (!has_extension(name, kReplyExtension)) return false;
    name = *file_stem(name);
  }
  if (!has_extension(name, "manifest")) return false;
  return parse_u64(decode_utf8_lossy(*file_stem(name)), seq);
}

void sort_by_number(NumberedPaths& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// A manifest file as found: its parsed lines when it is readable UTF-8, and
// why it cannot serve as a link of the chain (empty when it can).
struct ManifestFile {
  std::optional<Manifest> parsed;
  std::string problem;
};

ManifestFile read_manifest_file(const std::string& path) {
  ManifestFile f;
  auto text = fs::read_file(path);
  if (!text) {
    f.problem = path + " cannot be read: " + text.error().text;
    return f;
  }
  if (!is_valid_utf8(*text)) {
    f.problem = path + " is not UTF-8 text";
    return f;
  }
  f.parsed = parse_manifest(*text);
  const Manifest& m = *f.parsed;
  if (text->empty()) {
    f.problem = path + " is empty";
  } else if (text->back() != '\n') {
    f.problem = path + " is cut short";
  } else if (m.prev != kGenesis && m.prev != kBrokenChain && !is_lower_hex64(m.prev)) {
    f.problem = path + " has no valid prev line";
  } else if (!is_lower_hex64(m.top)) {
    f.problem = path + " has no valid top line";
  } else if (manifest_top_hash(m.prev, m.entries) != m.top) {
    f.problem = path + " top does not match its content";
  }
  return f;
}

// The manifest with the highest number below `seq` (the last listed among
// equals), if any.
const std::pair<std::uint64_t, std::string>* predecessor_of(const NumberedPaths& manifests, std::uint64_t seq) {
  const std::pair<std::uint64_t, std::string>* found = nullptr;
  for (const auto& m : manifests) {
    if (m.first >= seq) break;
    found = &m;
  }
  return found;
}

void add_problem(std::string& error, const std::string& problem) {
  if (problem.empty()) return;
  if (!error.empty()) error += "; ";
  error += problem;
}

// Counts against the baseline. A relative path listed twice (in either list)
// is a change, never decided by which line came last.
void count_differences(const std::vector<ManifestEntry>& old_entries, const std::vector<ManifestEntry>& entries,
                       ManifestReport& report) {
  struct Seen {
    std::string hash;
    bool twice = false;
  };
  auto to_map = [](const std::vector<ManifestEntry>& list) {
    std::unordered_map<std::string, Seen> map;
    map.reserve(list.size());
    for (const auto& e : list) {
      auto [it, fresh] = map.try_emplace(e.rel_path, Seen{e.hash});
      if (!fresh) it->second.twice = true;
    }
    return map;
  };
  auto old_map = to_map(old_entries);
  auto new_map = to_map(entries);
  for (const auto& [rel, now] : new_map) {
    auto it = old_map.find(rel);
    if (it == old_map.end()) {
      if (now.twice) ++report.changed;
      else ++report.added;
    } else if (now.twice || it->second.twice || it->second.hash != now.hash) {
      ++report.changed;
    }
  }
  for (const auto& [rel, was] : old_map) report.removed += new_map.count(rel) == 0 ? 1 : 0;
}

}  // namespace

std::string manifest_rel_path(std::string_view rel_bytes) {
  std::string out;
  out.reserve(rel_bytes.size());
  std::size_t pos = 0;
  while (pos < rel_bytes.size()) {
    std::size_t start = pos;
    char32_t cp = next_code_point(rel_bytes, pos);
    std::string_view bytes = rel_bytes.substr(start, pos - start);
    bool invalid = cp == U'\uFFFD' && bytes != "\xEF\xBF\xBD";
    if (invalid || cp < 0x21 || cp == 0x7F || cp == '%' || is_unicode_white_space(cp)) {
      for (unsigned char b : bytes) append_escaped_byte(out, b);
    } else {
      out.append(bytes);
    }
  }
  return out;
}

std::string manifest_file_name(std::uint64_t seq) {
  std::string digits = std::to_string(seq);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits + ".manifest";
}

std::string manifest_chain_text(std::string_view prev, const std::vector<ManifestEntry>& entries) {
  std::string text(prev);
  text.push_back('\n');
  append_entry_lines(text, entries);
  return text;
}

std::string manifest_top_hash(std::string_view prev, const std::vector<ManifestEntry>& entries) {
  return sha256_hex(manifest_chain_text(prev, entries));
}

Result<ManifestFolder> scan_manifest_folder(const std::string& manifest_dir) {
  ManifestFolder out;
  auto entries = fs::list_dir(manifest_dir);
  if (!entries) {
    if (entries.error().is_not_found()) return out;
    return fail(with_context(entries.error(), manifest_dir + ": "));
  }
  for (const auto& entry : *entries) {
    // "5.manifest.<temp>.tmp" has another extension and stays out.
    std::uint64_t seq = 0;
    if (parse_numbered_name(entry.name, false, seq)) {
      out.manifests.emplace_back(seq, fs::join_path(manifest_dir, entry.name));
    } else if (parse_numbered_name(entry.name, true, seq)) {
      out.replies.emplace_back(seq, fs::join_path(manifest_dir, entry.name));
    }
  }
  sort_by_number(out.manifests);
  sort_by_number(out.replies);
  return out;
}

NumberedPaths list_manifests(const std::string& manifest_dir) {
  auto folder = scan_manifest_folder(manifest_dir);
  if (!folder) return {};
  return std::move(folder->manifests);
}

ChainCheck check_manifest_chain(const ManifestFolder& folder) {
  ChainCheck check;
  const NumberedPaths& manifests = folder.manifests;
  if (manifests.empty()) {
    if (folder.replies.empty()) {
      check.prev = kGenesis;
    } else {
      check.prev = kBrokenChain;
      check.error = folder.replies.back().second + " has no manifest";
    }
    return check;
  }
  const auto& [seq, path] = manifests.back();
  ManifestFile latest = read_manifest_file(path);
  add_problem(check.error, latest.problem);
  const bool sound = latest.problem.empty();
  check.prev = sound ? latest.parsed->top : std::string(kBrokenChain);

  // Two files bearing the highest number: either one may be the planted one.
  if (manifests.size() > 1 && manifests[manifests.size() - 2].first == seq) {
    add_problem(check.error, manifests[manifests.size() - 2].second + " and " + path + " bear one number");
  }

  const auto* before = predecessor_of(manifests, seq);
  std::optional<ManifestFile> earlier;
  if (before) earlier = read_manifest_file(before->second);
  // The latest one's prev must be its predecessor's top; BROKEN follows a break
  // that the pass which wrote it reported already.
  if (sound && latest.parsed->prev != kBrokenChain) {
    const std::string& prev = latest.parsed->prev;
    if (!before) {
      if (prev != kGenesis) add_problem(check.error, path + " prev names no earlier manifest");
    } else if (!earlier->parsed) {
      add_problem(check.error, earlier->problem);
    } else if (earlier->parsed->top != prev) {
      add_problem(check.error, path + " prev does not match the top of " + before->second);
    }
  }

  // A reply above the latest manifest is evidence of a manifest that is gone.
  if (!folder.replies.empty() && folder.replies.back().first > seq) {
    add_problem(check.error, folder.replies.back().second + " has no manifest");
  }

  if (latest.parsed) {
    check.baseline = std::move(latest.parsed);
  } else if (earlier && earlier->parsed) {
    check.baseline = std::move(earlier->parsed);
  }
  return check;
}

Manifest parse_manifest(std::string_view text) {
  Manifest m;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("prev ")) {
      m.prev = trim_white_space(line.substr(5));
    } else if (line.starts_with("top ")) {
      m.top = trim_white_space(line.substr(4));
    } else if (line.starts_with("ts ")) {
      continue;
    } else if (std::size_t blank = line.find(' '); blank != std::string_view::npos) {
      m.entries.push_back({std::string(trim_white_space(line.substr(blank + 1))),
                           std::string(trim_white_space(line.substr(0, blank)))});
    }
  }
  return m;
}

std::optional<Manifest> load_latest_manifest(const std::string& manifest_dir) {
  auto all = list_manifests(manifest_dir);
  if (all.empty()) return std::nullopt;
  auto text = fs::read_file(all.back().second);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_manifest(*text);
}

std::unordered_map<std::string, std::string> map_manifest_entries(
    const std::vector<ManifestEntry>& entries) {
  std::unordered_map<std::string, std::string> map;
  map.reserve(entries.size());
  for (const auto& e : entries) map[e.rel_path] = e.hash;
  return map;
}

Result<ManifestReport> write_integrity_manifest(const std::string& archive_dir,
                                                const std::string& manifest_dir,
                                                std::uint64_t ts) {
  return write_integrity_manifest(archive_dir, manifest_dir, ts, nullptr);
}

Result<ManifestReport> write_integrity_manifest(const std::string& archive_dir,
                                                const std::string& manifest_dir,
                                                std::uint64_t ts, AtomicWriter write) {
  if (auto s = fs::create_dirs(manifest_dir); !s) return fail(s.error());
  // Two passes that overlapped could load the same predecessor and pick the
  // same number.
  PELLOR_TRY(lock, os::lock_file_exclusive(fs::join_path(manifest_dir, kManifestLockName)));

  PELLOR_TRY(folder, scan_manifest_folder(manifest_dir));
  ChainCheck chain = check_manifest_chain(folder);

  PELLOR_TRY(paths, list_object_files(archive_dir));
  std::vector<ManifestEntry> entries;
  entries.reserve(paths.size());
  for (const auto& path : paths) {
    PELLOR_TRY(bytes, fs::read_file(path));
    entries.push_back({relative_to(archive_dir, path), sha256_hex(bytes)});
  }
  std::sort(entries.begin(), entries.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
    return a.rel_path != b.rel_path ? a.rel_path < b.rel_path : a.hash < b.hash;
  });

  ManifestReport report;
  report.prev = chain.prev;
  report.top = manifest_top_hash(report.prev, entries);
  report.files = entries.size();
  if (chain.baseline) {
    count_differences(chain.baseline->entries, entries, report);
  } else {
    count_differences({}, entries, report);
  }

  // Listed again after the hashing; every number seen, replies included, is used up.
  PELLOR_TRY(now, scan_manifest_folder(manifest_dir));
  std::uint64_t highest = 0;
  for (const NumberedPaths* list : {&now.manifests, &now.replies})
    if (!list->empty()) highest = std::max(highest, list->back().first);
  if (highest == std::numeric_limits<std::uint64_t>::max()) return fail(ErrorKind::Other, std::string(kExhausted));
  report.seq = highest + 1;

  std::string text = "prev " + report.prev + "\ntop " + report.top + "\nts " + std::to_string(ts) + "\n";
  append_entry_lines(text, entries);
  std::string path = fs::join_path(manifest_dir, manifest_file_name(report.seq));
  // Flushed and linked into place, never over an existing file: a manifest is
  // evidence, and neither a torn one nor a replaced one may stand in the chain.
  Status written = write ? write(path, path + ".tmp", text) : fs::create_file_exclusive(path, text, 0644);
  if (!written) return fail(written.error());

  report.chain_error = std::move(chain.error);
  report.chain_ok = report.chain_error.empty();
  return report;
}

}  // namespace pellor
