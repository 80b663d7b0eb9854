// The numbered files of the manifest folder: "<seq>.manifest" and the
// time-stamp replies "<seq>.manifest.tsr".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace pellor {

// "00000001.manifest"; more than eight digits are written in full.
std::string manifest_file_name(std::uint64_t seq);

using NumberedPaths = std::vector<std::pair<std::uint64_t, std::string>>;

// (sequence number, path) of every regular file named "<number>.manifest" (an
// optional "+", decimal digits, at most kMaxPlausibleManifestNumber), ascending, stable. Never fails: an
// unlistable folder gives none.
NumberedPaths list_manifests(const std::string& manifest_dir);

// Numbers above this are no pass's (one a second for 30,000 years): planted.
inline constexpr std::uint64_t kMaxPlausibleManifestNumber = 1000000000000ull;

struct ManifestFolder {
  NumberedPaths manifests;  // as list_manifests
  NumberedPaths replies;    // "<number>.manifest.tsr", same rules and order
  // Entries named like either that are no regular file (a link, a folder, a
  // FIFO) or bear an implausible number, never counted.
  struct Stray {
    std::string text;  // "<path>: <why>"
    // Last written (seconds, nanoseconds); none when it cannot be read.
    std::optional<std::pair<std::int64_t, std::uint32_t>> written;
  };
  std::vector<Stray> strays;
};
// Both listings; a folder that cannot be listed is an error, a missing one is empty.
[[nodiscard]] Result<ManifestFolder> scan_manifest_folder(const std::string& manifest_dir);

}  // namespace pellor
