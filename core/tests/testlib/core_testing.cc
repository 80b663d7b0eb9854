/*
 * Reads manifest text and object file lists whole, for tests. parse_manifest splits the text into
 * lines and hands each to parse_manifest_line. load_latest_manifest reads the last listed manifest
 * and checks it is UTF-8 before parsing it.
 */
#include "core_testing.h"

#include "manifest_folder.h"
#include "platform/fs.h"
#include "store.h"
#include "text.h"

namespace pellor {

Manifest parse_manifest(std::string_view text) {
  Manifest m;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a newline is taken whole; the flag passed next tells parse_manifest_line
    // whether the line ended in one.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    ManifestLine p = parse_manifest_line(line, lf != std::string_view::npos);
    if (p.kind == ManifestLine::Kind::Prev) {
      m.prev = p.value;
    } else if (p.kind == ManifestLine::Kind::Top) {
      m.top = p.value;
    } else if (p.kind == ManifestLine::Kind::Entry) {
      m.entries.push_back({std::string(p.value), std::string(p.hash)});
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

std::vector<std::string> collect_object_files(const std::string& folder) {
  std::vector<std::string> out;
  (void)walk_object_files(folder, ObjectWalkRules{}, [&](ObjectFile& file) -> Result<bool> {
    out.push_back(std::move(file.path));
    return true;
  });
  return out;
}

}  // namespace pellor
