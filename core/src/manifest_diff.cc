/*
 * Merges a pass's sorted entries against the baseline manifest to count paths added, removed and
 * changed. BaselineGroups yields the baseline's entries grouped by path in ascending order. A
 * sorted file is streamed with one entry read ahead; an unsorted one is reread once per window.
 * Differences pulls those groups through advance_old, while add holds each new path in pending_
 * and settle walks the baseline up to it. Callers must call start, then add in path order, then
 * finish.
 */
#include "manifest_diff.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "platform/file_reader.h"

namespace pellor {
namespace {

// Both reading modes fail with this when the file no longer matches the scan's entry count or path
// order.
constexpr std::string_view kChangedDuringCheck = " changed during the check";

}  // namespace

Result<BaselineGroups> BaselineGroups::open(const std::string& path, const ManifestScan& scan,
                                            std::size_t window) {
  BaselineGroups g;
  g.path_ = path;
  g.expected_ = scan.entries;
  // A window of 0 is raised to 1, so every window that drops a path still loads at least one, and
  // next_windowed always advances.
  g.window_ = std::max<std::size_t>(window, 1);
  if (!scan.sorted) {
    g.windowed_ = true;
    // The first window is loaded at once, so an unreadable unsorted file fails here rather than on
    // the first next().
    if (auto s = g.load_window(); !s) return fail(s.error());
    return g;
  }
  auto reader = fs::FileReader::open(path, fs::Links::Refuse);
  if (!reader) return fail(with_path(reader.error(), path));
  g.lines_.emplace(std::move(*reader));
  // One entry is read ahead so that next() can tell where a path's group ends.
  PELLOR_TRY(first, g.read_entry());
  g.ahead_ = std::move(first);
  return g;
}

Status BaselineGroups::load_window() {
  auto reader = fs::FileReader::open(path_, fs::Links::Refuse);
  if (!reader) return fail(with_path(reader.error(), path_));
  lines_.emplace(std::move(*reader));
  // The count restarts on each reread, so every pass over the file is compared with the scan's
  // entry count.
  seen_ = 0;
  // The smallest paths above the last window's; a path's first line gives its hash.
  struct ByPath {
    using is_transparent = void;
    bool operator()(const Group& a, const Group& b) const { return a.path < b.path; }
    bool operator()(const Group& a, std::string_view b) const { return a.path < b; }
    bool operator()(std::string_view a, const Group& b) const { return a < b.path; }
  };
  std::set<Group, ByPath> smallest;
  bool dropped = false;
  for (;;) {
    PELLOR_TRY(e, read_entry());
    if (!e) break;
    // Paths at or below the previous window's largest were already handed out.
    if (above_ && e->rel_path <= *above_) continue;
    if (auto it = smallest.find(std::string_view(e->rel_path)); it != smallest.end()) {
      // Only `twice` changes, which the order does not depend on.
      const_cast<Group&>(*it).twice = true;
      continue;
    }
    // When the window is full, an entry above the largest kept path waits for a later window;
    // otherwise the largest is evicted. With window 2 holding a and c, b evicts c and leaves {a,
    // b}, and dropped is set either way.
    if (smallest.size() == window_) {
      if (e->rel_path > smallest.rbegin()->path) {
        dropped = true;
        continue;
      }
      smallest.erase(std::prev(smallest.end()));
      dropped = true;
    }
    smallest.insert(Group{std::move(e->rel_path), std::move(e->hash), false});
  }
  lines_.reset();
  // Every pass over the file must meet the same file.
  if (seen_ != expected_) return fail(ErrorKind::Other, path_ + std::string(kChangedDuringCheck));
  loaded_.clear();
  next_loaded_ = 0;
  loaded_.reserve(smallest.size());
  while (!smallest.empty()) loaded_.push_back(std::move(smallest.extract(smallest.begin()).value()));
  if (!loaded_.empty()) above_ = loaded_.back().path;
  // A window that dropped nothing holds every remaining path, so no reread follows.
  last_window_ = !dropped;
  return {};
}

Result<std::optional<BaselineGroups::Group>> BaselineGroups::next_windowed() {
  while (next_loaded_ >= loaded_.size()) {
    if (last_window_) return std::optional<Group>();
    if (auto s = load_window(); !s) return fail(s.error());
  }
  return std::optional<Group>(std::move(loaded_[next_loaded_++]));
}

Result<std::optional<BaselineGroups::Group>> BaselineGroups::next() {
  if (windowed_) return next_windowed();
  // At the end of the file the entries seen must equal the scan's count.
  if (!ahead_) {
    if (seen_ != expected_) return fail(ErrorKind::Other, path_ + std::string(kChangedDuringCheck));
    return std::optional<Group>();
  }
  Group g{std::move(ahead_->rel_path), std::move(ahead_->hash), false};
  for (;;) {
    PELLOR_TRY(e, read_entry());
    ahead_ = std::move(e);
    // Consecutive lines with one path merge into a single group marked twice.
    if (!ahead_ || ahead_->rel_path != g.path) break;
    g.twice = true;
  }
  // A smaller path ahead means the file is no longer sorted as the scan found it.
  if (ahead_ && ahead_->rel_path < g.path) return fail(ErrorKind::Other, path_ + std::string(kChangedDuringCheck));
  return std::optional<Group>(std::move(g));
}

// Skips lines that are not entries and counts each entry in seen_.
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

// The previous group is settled only when a new path arrives, so its twice flag is final by then.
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
  // Baseline groups left after the last entry are all removed.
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
  // With baseline a, c and now b: a counts as removed, c stays current, and b counts as added.
  while (current_ && current_->path < now.path) {
    count_removed(current_->path);
    if (auto s = advance_old(); !s) return s;
  }
  if (current_ && current_->path == now.path) {
    // A path counts as changed if either side lists it twice or the hashes differ.
    if (now.twice || current_->twice || current_->hash != now.hash) count_changed(now.path);
    return advance_old();
  }
  // A new path listed twice counts as changed, not added.
  if (now.twice) count_changed(now.path);
  else ++counts_.added;
  return {};
}

void Differences::count_removed(const std::string& path) {
  ++counts_.removed;
  // Only the first kNamedDifferences paths are named; the counts keep going.
  if (counts_.removed_paths.size() < kNamedDifferences) counts_.removed_paths.push_back(path);
}

void Differences::count_changed(const std::string& path) {
  ++counts_.changed;
  if (counts_.changed_paths.size() < kNamedDifferences) counts_.changed_paths.push_back(path);
}

}  // namespace pellor
