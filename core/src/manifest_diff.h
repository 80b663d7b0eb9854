// The differences between a pass's entries and its baseline manifest: paths
// added, removed and changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "manifest_chain.h"
#include "manifest_line.h"

namespace pellor {

// The baseline's entries grouped by path, ascending: read as a stream when the
// file lists them sorted (as every pass writes them). A file that does not (only
// a tampered one) is read once per window of at most `window` paths, each time
// keeping the smallest paths above the last window's, so memory stays bounded
// whatever the file's size.
class BaselineGroups {
 public:
  struct Group {
    std::string path;
    std::string hash;  // of the first line with this path
    bool twice = false;
  };

  // `scan` is what scan_manifest_file found in `path`; a file that no longer
  // matches it fails later with "<path> changed during the check".
  static constexpr std::size_t kWindow = 1 << 15;
  [[nodiscard]] static Result<BaselineGroups> open(const std::string& path, const ManifestScan& scan,
                                                   std::size_t window = kWindow);

  // The next group; none at the end.
  [[nodiscard]] Result<std::optional<Group>> next();

 private:
  BaselineGroups() = default;
  Result<std::optional<ManifestEntry>> read_entry();
  Result<std::optional<Group>> next_windowed();
  Status load_window();

  std::string path_;
  std::optional<ManifestLineReader> lines_;
  // Unsorted files: the groups of the current window, and where the next one starts.
  bool windowed_ = false;
  std::size_t window_ = kWindow;
  std::vector<Group> loaded_;
  std::size_t next_loaded_ = 0;
  std::optional<std::string> above_;  // the last window's largest path
  bool last_window_ = false;
  std::optional<ManifestEntry> ahead_;
  std::uint64_t seen_ = 0;
  std::uint64_t expected_ = 0;
};

// Counts against the baseline, as the two sorted sequences are merged. A
// relative path listed twice (in either list) is a change, never decided by
// which line came last.
class Differences {
 public:
  struct Counts {
    std::uint64_t added = 0;    // paths now present, absent from the baseline
    std::uint64_t removed = 0;  // paths in the baseline, absent now
    std::uint64_t changed = 0;  // paths in both with a different hash
    // The first kNamedDifferences paths of each, in path order.
    std::vector<std::string> removed_paths;
    std::vector<std::string> changed_paths;
  };
  static constexpr std::size_t kNamedDifferences = 20;

  // No baseline: every path is added.
  explicit Differences(std::optional<BaselineGroups> old) : old_(std::move(old)) {}

  [[nodiscard]] Status start() { return advance_old(); }
  // Entries in ascending path order.
  [[nodiscard]] Status add(std::string_view rel, std::string_view hash);
  [[nodiscard]] Status finish();
  // Final once finish() succeeded.
  const Counts& counts() const { return counts_; }

 private:
  Status advance_old();
  Status settle(const BaselineGroups::Group& now);
  void count_removed(const std::string& path);
  void count_changed(const std::string& path);

  std::optional<BaselineGroups> old_;
  Counts counts_;
  std::optional<BaselineGroups::Group> current_;
  std::optional<BaselineGroups::Group> pending_;
};

}  // namespace pellor
