// Whether the latest manifest is a sound link of the chain, and what the next
// pass compares with and chains to.
#pragma once

#include <cstdint>
#include <string>

#include "manifest_folder.h"

namespace pellor {

// A manifest file as found, read as a stream: whether its lines can be used
// (readable UTF-8), why it cannot serve as a link of the chain (empty when it
// can), its prev and top, and whether its entries come sorted by path.
struct ManifestScan {
  bool usable = false;
  std::string problem;
  std::string prev;
  std::string top;
  bool sorted = true;
  std::uint64_t entries = 0;
};

// `check_top`: also whether the top matches the entries under the prev.
ManifestScan scan_manifest_file(const std::string& path, bool check_top);

// What a pass compares with and chains to, from the latest manifest and its
// predecessor only (two files read, neither held in memory).
struct ChainState {
  std::string prev;  // the next manifest's prev value
  std::string error;  // empty when the chain holds
  std::string baseline_path;  // the manifest to compare with; empty for none
  ManifestScan baseline;
};

ChainState check_chain(const ManifestFolder& folder);

}  // namespace pellor
