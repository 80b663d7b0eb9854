// Objects whose bytes are not the record their name gives: a plain (not
// sealed) object's SHA-256 must be the digest in its name. A sealed object
// cannot be told from its stored bytes alone; its check is the read-back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace pellor::keepd {

struct NameMismatches {
  std::uint64_t count = 0;
  std::vector<std::string> paths;  // the first kNamedMismatches relative paths, in manifest order
};
inline constexpr size_t kNamedMismatches = 20;

// Reads the entries of the manifest at `manifest_path` (as a check wrote them:
// hash and relative path) and, for each object path "ab/cd/<digest>.m" whose
// hash is not its digest, the first bytes of the object below `archive_dir`:
// one that is not in the sealed form is a mismatch. Entries of other names are
// the walks' to report. An object that cannot be read now is left to the next check.
// A mismatch the manifest at `previous_path` lists alike (the check before
// reported it) is not counted again: each is reported once, as a change is.
[[nodiscard]] Result<NameMismatches> find_plain_name_mismatches(const std::string& archive_dir,
                                                                 const std::string& manifest_path,
                                                                 const std::string& previous_path);

}  // namespace pellor::keepd
