// Helpers for tests only: whole-text readers of what the programs write and
// read as streams. Built in the test library, which no program links.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest_line.h"

namespace pellor {

struct Manifest {
  std::vector<ManifestEntry> entries;  // file order
  std::string prev;                    // empty when the file has no prev line
  std::string top;                     // empty when the file has no top line
};

// Lines as a pass writes them, under the reader's rules (parse_manifest_line):
// "prev "/"top " (last one wins, trimmed), "ts " skipped, any other line with
// a blank is "<hash> <path>", lines without a blank are skipped.
Manifest parse_manifest(std::string_view text);

// The highest-numbered manifest; none when there is none or it cannot be read
// or is not UTF-8.
std::optional<Manifest> load_latest_manifest(const std::string& manifest_dir);

// Paths of the object files below `folder` under the default walk rules, in
// the order the walk gives them.
std::vector<std::string> collect_object_files(const std::string& folder);

}  // namespace pellor
