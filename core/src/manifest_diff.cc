#include "manifest_diff.h"

#include <algorithm>
#include <utility>

#include "platform/file_reader.h"

namespace pellor {
namespace {

constexpr std::string_view kChangedDuringCheck = " changed during the check";

}  // namespace

Result<BaselineGroups> BaselineGroups::open(const std::string& path, const ManifestScan& scan) {
  BaselineGroups g;
  g.path_ = path;
  g.expected_ = scan.entries;
  auto reader = fs::FileReader::open(path, fs::Links::Refuse);
  if (!reader) return fail(with_path(reader.error(), path));
  g.lines_.emplace(std::move(*reader));
  if (!scan.sorted) {
    std::vector<ManifestEntry> all;
    for (;;) {
      PELLOR_TRY(e, g.read_entry());
      if (!e) break;
      all.push_back(std::move(*e));
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const ManifestEntry& a, const ManifestEntry& b) { return a.rel_path < b.rel_path; });
    g.loaded_ = std::move(all);
    g.from_memory_ = true;
    g.lines_.reset();
  }
  PELLOR_TRY(first, g.next_entry());
  g.ahead_ = std::move(first);
  return g;
}

Result<std::optional<BaselineGroups::Group>> BaselineGroups::next() {
  if (!ahead_) {
    if (seen_ != expected_) return fail(ErrorKind::Other, path_ + std::string(kChangedDuringCheck));
    return std::optional<Group>();
  }
  Group g{std::move(ahead_->rel_path), std::move(ahead_->hash), false};
  for (;;) {
    PELLOR_TRY(e, next_entry());
    ahead_ = std::move(e);
    if (!ahead_ || ahead_->rel_path != g.path) break;
    g.twice = true;
  }
  if (ahead_ && ahead_->rel_path < g.path) return fail(ErrorKind::Other, path_ + std::string(kChangedDuringCheck));
  return std::optional<Group>(std::move(g));
}

Result<std::optional<ManifestEntry>> BaselineGroups::read_entry() {
  std::string_view line;
  bool had_lf = false;
  for (;;) {
    auto more = lines_->next(line, had_lf);
    if (!more) return fail(with_context(more.error(), path_ + ": "));
    if (!*more) return std::optional<ManifestEntry>();
    ManifestLine p = parse_manifest_line(line, had_lf);
    if (p.kind == ManifestLine::Kind::Entry) {
      ++seen_;
      return std::optional<ManifestEntry>(ManifestEntry{std::string(p.value), std::string(p.hash)});
    }
  }
}

Result<std::optional<ManifestEntry>> BaselineGroups::next_entry() {
  if (!from_memory_) return read_entry();
  if (next_loaded_ >= loaded_.size()) return std::optional<ManifestEntry>();
  return std::optional<ManifestEntry>(std::move(loaded_[next_loaded_++]));
}

Status Differences::add(std::string_view rel, std::string_view hash) {
  if (pending_ && rel == pending_->path) {
    pending_->twice = true;
    return {};
  }
  if (pending_) {
    if (auto s = settle(*pending_); !s) return s;
  }
  pending_ = BaselineGroups::Group{std::string(rel), std::string(hash), false};
  return {};
}

Status Differences::finish() {
  if (pending_) {
    if (auto s = settle(*pending_); !s) return s;
  }
  pending_.reset();
  while (current_) {
    count_removed(current_->path);
    if (auto s = advance_old(); !s) return s;
  }
  return {};
}

Status Differences::advance_old() {
  if (!old_) return {};
  auto g = old_->next();
  if (!g) return fail(g.error());
  current_ = std::move(*g);
  return {};
}

Status Differences::settle(const BaselineGroups::Group& now) {
  while (current_ && current_->path < now.path) {
    count_removed(current_->path);
    if (auto s = advance_old(); !s) return s;
  }
  if (current_ && current_->path == now.path) {
    if (now.twice || current_->twice || current_->hash != now.hash) count_changed(now.path);
    return advance_old();
  }
  if (now.twice) count_changed(now.path);
  else ++counts_.added;
  return {};
}

void Differences::count_removed(const std::string& path) {
  ++counts_.removed;
  if (counts_.removed_paths.size() < kNamedDifferences) counts_.removed_paths.push_back(path);
}

void Differences::count_changed(const std::string& path) {
  ++counts_.changed;
  if (counts_.changed_paths.size() < kNamedDifferences) counts_.changed_paths.push_back(path);
}

}  // namespace pellor
