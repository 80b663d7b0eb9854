// The health report: fourteen key=value lines on the state of the archive,
// printed by `status`, returned by the HEALTH verb and quoted by the procedure document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "error.h"
#include "service_config.h"

namespace pellor::keepd {

// The figures the lines are made of.
struct HealthFigures {
  std::uint64_t archived = 0;
  std::uint64_t indexed = 0;
  std::uint64_t failing_digest = 0;  // records the index lists as failing their digest (status only)
  std::uint64_t newest_captured = 0;  // 0 = none seen
  std::uint64_t oldest_captured = 0;  // 0 = none seen
  std::uint64_t disk_bytes = 0;
  std::uint64_t message_bytes = 0;
  std::uint64_t spool_pending = 0;
  bool manifest_loaded = false;
  std::optional<std::uint64_t> age_secs;  // absent: no manifest file, or one dated in the future
  std::uint64_t verify_interval_secs = 0;
  bool encrypted = false;
  // From the record every check writes (check_record.h).
  std::string last_check = "never";
  std::string last_alert = "none";
};

struct HealthFailure {
  Error error;
  // The archive key could not be had (encryption on): report with store_fatal_line.
  bool store_unavailable = false;
};

// Gathers the figures and formats them. A missing source counts as empty; one
// that cannot be read or listed to its end (the archive, the catalog, the spool,
// the manifest folder) is the error, naming it: no figure is ever a guess.
// `console` receives the index opener's warning, if any.
[[nodiscard]] std::expected<std::vector<std::string>, HealthFailure> build_health_lines(const Config& config,
                                                                                     Console& console);
// The figures themselves, the archive walked once for its object count and disk use.
[[nodiscard]] std::expected<HealthFigures, HealthFailure> gather_health_figures(const Config& config,
                                                                                Console& console);

// The fourteen lines, in their fixed order.
std::vector<std::string> format_health_lines(const HealthFigures& f);

// Capture span and message bytes from the text of catalog.tsv (valid UTF-8).
struct CatalogFigures {
  std::uint64_t newest_captured = 0;
  std::uint64_t oldest_captured = 0;
  std::uint64_t message_bytes = 0;
};
CatalogFigures scan_catalog_figures(std::string_view catalog_text);

// Whole seconds from a manifest's write time to `now_unix_nanos`; none when
// the write time lies in the future.
std::optional<std::uint64_t> manifest_age_secs(std::int64_t written_unix_secs, std::uint64_t now_unix_nanos);

// Overdue after twice the interval (saturating); without an age, overdue
// exactly when no manifest loads.
bool integrity_check_overdue(std::optional<std::uint64_t> age_secs, bool manifest_loaded,
                             std::uint64_t verify_interval_secs);

// Adds the size of every file with extension "m" below `folder` (recursively)
// to `total`; an entry whose size cannot be read adds nothing, a folder that
// cannot be listed is the error.
[[nodiscard]] Status sum_object_file_sizes(const std::string& folder, std::uint64_t& total);
// Both figures in one walk: `objects` counts the object files outside the
// staging folder, `total` adds the sizes as sum_object_file_sizes does.
[[nodiscard]] Status count_and_size_object_files(const std::string& folder, std::uint64_t& objects,
                                                 std::uint64_t& total);

// "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB", … up to TB; one decimal,
// rounded half to even on the double value.
std::string format_byte_size(std::uint64_t bytes);

}  // namespace pellor::keepd
