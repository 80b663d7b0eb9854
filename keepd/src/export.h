// Export for auditors: the matching records as .eml files with an index, a
// checksum file that `sha256sum -c` verifies, and a read-me.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "error.h"
#include "service_config.h"

namespace pellor::keepd {

struct SearchHit;

struct ExportCounts {
  std::uint32_t exported = 0;  // records whose .eml file was written, flushed and read back
  std::uint32_t errors = 0;  // records not exported
  // Summary files (export-index.tsv, CHECKSUMS.sha256, README-export.txt) not
  // written or not read back as written; apart, since no record is lost by them.
  std::uint32_t summary_errors = 0;
  // Digests whose object does not hold the record they name (counted in errors too).
  std::vector<std::string> mismatched;
  // Every other error, naming its record or file: "<name>: <reason>".
  std::vector<std::string> failed;
  // Files that were in the folder before and stay, not listed in this export's checksums.
  std::uint32_t earlier_files = 0;
};

// "<n> earlier file(s) in <folder> stay beside this export; ...", empty when there are none.
std::string export_earlier_files_warning(const std::string& folder, const ExportCounts& counts);

// "export: object does not match its digest, not exported: <digest>\n"
std::string export_mismatch_line(std::string_view digest);
// "export: <name>: <reason>\n"
std::string export_failure_line(std::string_view failure);

struct ExportFailure {
  Error error;
  // The archive key could not be had (encryption on): report with store_fatal_line.
  bool store_unavailable = false;
};

// Writes <digest>.eml for every hit of `query` (newest first), then
// export-index.tsv, CHECKSUMS.sha256 and README-export.txt; each file reaches
// its name only whole and flushed, with mode 0600, and is read back. A file that
// fails any of this is an error and does not stay (or, when it cannot be removed,
// is listed as failed in export-index.tsv), so the folder holds what
// CHECKSUMS.sha256 lists and the three summary files. A folder it creates gets
// mode 0700. Fails when the store cannot be opened, the folder cannot be created
// or the search fails. `console` receives the index opener's warning, if any.
[[nodiscard]] std::expected<ExportCounts, ExportFailure> export_records(const Config& config,
                                                                       const std::string& folder,
                                                                       std::string_view query, Console& console);

inline constexpr std::string_view kExportIndexHeader = "digest\tcaptured\tfrom\tto\tsubject\n";

// "<digest>\t<date>\t<from>\t<to>\t<subject>\n", TABs in the texts made blanks.
std::string format_export_index_line(const SearchHit& hit);

// README-export.txt for the given query, counts and creation time.
std::string build_export_readme(std::string_view query, const ExportCounts& counts,
                                std::uint64_t created_unix_seconds);

}  // namespace pellor::keepd
