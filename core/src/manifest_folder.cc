/*
 * Lists manifest_dir and sorts its files into manifests, time-stamp replies and strays, and builds
 * manifest file names. Names are parsed as "<number>.manifest" or "<number>.manifest.tsr". Only
 * regular files that are not links and bear a plausible number count; anything else becomes a
 * stray with its modification time. Both lists are sorted stably by number.
 */
#include "manifest_folder.h"

#include <algorithm>

#include "file_ext.h"
#include "platform/fs.h"
#include "text.h"

namespace pellor {
namespace {

constexpr std::string_view kReplyExtension = "tsr";

// "<number>.<ext>" with ext "manifest", or "<number>.manifest.tsr".
bool parse_numbered_name(std::string_view name, bool reply, std::uint64_t& seq) {
  if (reply) {
    if (!has_extension(name, kReplyExtension)) return false;
    // The stem of "<n>.manifest.tsr" leaves "<n>.manifest" for the check below.
    name = *file_stem(name);
  }
  if (!has_extension(name, "manifest")) return false;
  // The stem is decoded lossily, and parse_u64 decides whether it is a number.
  return parse_u64(decode_utf8_lossy(*file_stem(name)), seq);
}

void sort_by_number(NumberedPaths& list) {
  // Stable, so files bearing one number keep their listing order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

std::string manifest_file_name(std::uint64_t seq) {
  std::string digits = std::to_string(seq);
  // Padded to 8 digits: 5 gives "00000005.manifest", while longer numbers keep all their digits.
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits + ".manifest";
}

Result<ManifestFolder> scan_manifest_folder(const std::string& manifest_dir) {
  ManifestFolder out;
  auto entries = fs::list_dir(manifest_dir);
  if (!entries) {
    // A missing folder yields an empty result, as when no manifest exists yet.
    if (entries.error().is_not_found()) return out;
    return fail(with_context(entries.error(), manifest_dir + ": "));
  }
  for (const auto& entry : *entries) {
    // "5.manifest.<temp>.tmp" has another extension and stays out.
    std::uint64_t seq = 0;
    const bool manifest = parse_numbered_name(entry.name, false, seq);
    if (!manifest && !parse_numbered_name(entry.name, true, seq)) continue;
    std::string path = fs::join_path(manifest_dir, entry.name);
    // Only a pass's own files count: anything else would use up numbers or
    // stand in for the latest check.
    const bool regular = !entry.is_link && entry.is_file;
    if (!regular || seq > kMaxPlausibleManifestNumber) {
      ManifestFolder::Stray stray{path + (regular ? ": bears an implausible number" : ": not a regular file"), {}};
      if (auto info = fs::stat_path(path)) stray.written.emplace(info->mtime_unix, info->mtime_nanos);
      out.strays.push_back(std::move(stray));
    } else {
      (manifest ? out.manifests : out.replies).emplace_back(seq, std::move(path));
    }
  }
  sort_by_number(out.manifests);
  sort_by_number(out.replies);
  // Strays are sorted by their text, so they are reported in a fixed order.
  std::sort(out.strays.begin(), out.strays.end(), [](const auto& a, const auto& b) { return a.text < b.text; });
  return out;
}

NumberedPaths list_manifests(const std::string& manifest_dir) {
  auto folder = scan_manifest_folder(manifest_dir);
  // Any listing error gives an empty list.
  if (!folder) return {};
  return std::move(folder->manifests);
}

}  // namespace pellor
