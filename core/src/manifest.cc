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

std::string relative_to(const std::string& root, const std::string& path) {
  std::string_view rel = path;
  std::string prefix = root;
  if (!prefix.empty() && !fs::is_separator(prefix.back())) prefix.push_back(fs::kSeparator);
  if (!prefix.empty() && rel.starts_with(prefix)) rel.remove_prefix(prefix.size());
  std::string out = decode_utf8_lossy(rel);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

void append_entry_lines(std::string& out, const std::vector<ManifestEntry>& entries) {
  for (const auto& e : entries) out.append(e.hash).append(" ").append(e.rel_path).append("\n");
}

}  // namespace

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

std::vector<std::pair<std::uint64_t, std::string>> list_manifests(const std::string& manifest_dir) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  auto entries = fs::list_dir(manifest_dir);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    // "5.manifest.tmp" and "5.manifest.tsr" have other extensions and stay out.
    if (!has_extension(entry.name, "manifest")) continue;
    std::uint64_t seq = 0;
    if (!parse_u64(decode_utf8_lossy(*file_stem(entry.name)), seq)) continue;
    out.emplace_back(seq, fs::join_path(manifest_dir, entry.name));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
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
  // same number; the later rename would then silently drop a manifest.
  PELLOR_TRY(lock, os::lock_file_exclusive(fs::join_path(manifest_dir, kManifestLockName)));

  std::optional<Manifest> previous = load_latest_manifest(manifest_dir);

  std::vector<std::string> paths;
  collect_object_files(archive_dir, paths);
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
  report.prev = previous && !previous->top.empty() ? previous->top : std::string(kGenesis);
  report.top = manifest_top_hash(report.prev, entries);
  report.files = entries.size();
  if (previous) {
    auto old_map = map_manifest_entries(previous->entries);
    auto new_map = map_manifest_entries(entries);
    for (const auto& [rel, hash] : new_map) {
      auto it = old_map.find(rel);
      if (it == old_map.end()) {
        ++report.added;
      } else if (it->second != hash) {
        ++report.changed;
      }
    }
    for (const auto& [rel, hash] : old_map) report.removed += new_map.count(rel) == 0 ? 1 : 0;
  } else {
    report.added = entries.size();
  }

  auto listed = list_manifests(manifest_dir);
  std::uint64_t highest = listed.empty() ? 0 : listed.back().first;
  if (highest == std::numeric_limits<std::uint64_t>::max())
    return fail(ErrorKind::Other, "manifest sequence exhausted");
  report.seq = highest + 1;

  std::string text = "prev " + report.prev + "\ntop " + report.top + "\nts " + std::to_string(ts) + "\n";
  append_entry_lines(text, entries);
  std::string path = fs::join_path(manifest_dir, manifest_file_name(report.seq));
  // Flushed and renamed like an object: a manifest is evidence, and a torn one
  // after a power cut would break the chain.
  Status written = write ? write(path, path + ".tmp", text) : fs::write_file_atomic(path, path + ".tmp", text);
  if (!written) return fail(written.error());

  report.chain_ok = previous ? report.prev == previous->top : report.prev == kGenesis;
  return report;
}

}  // namespace pellor
