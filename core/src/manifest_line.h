// The text of a manifest (the format is described in manifest.h): entry lines,
// the chain text and its top, the relative path of an entry, and reading a
// file one line at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/file_reader.h"
#include "sha256.h"

namespace pellor {

struct ManifestEntry {
  std::string rel_path;
  std::string hash;  // lowercase hex as written; whatever the line held when loaded
};

inline constexpr std::string_view kGenesis = "GENESIS";
inline constexpr std::string_view kBrokenChain = "BROKEN";

std::string manifest_chain_text(std::string_view prev, const std::vector<ManifestEntry>& entries);
// lowercase hex SHA-256 of the chain text.
std::string manifest_top_hash(std::string_view prev, const std::vector<ManifestEntry>& entries);

// The relative path text of an entry (see manifest.h).
std::string manifest_rel_path(std::string_view rel_bytes);

// One line of a manifest, read leniently: "prev "/"top " (trimmed; in a file
// the last one wins), "ts " skipped, any other line with a blank is
// "<hash> <path>", a line without a blank is Other. The views point into `line`.
struct ManifestLine {
  enum class Kind { Prev, Top, Entry, Other } kind = Kind::Other;
  std::string_view value;  // prev or top value, or the entry's path
  std::string_view hash;   // entry only
};
// `had_lf`: an LF ended the line (only then is a CR before it dropped).
ManifestLine parse_manifest_line(std::string_view line, bool had_lf);

// Adds "<hash> <rel>" LF to a chain text being hashed.
void hash_entry_line(Sha256& sha, std::string_view hash, std::string_view rel);

// One line at a time, front to back, without holding the file.
class ManifestLineReader {
 public:
  explicit ManifestLineReader(fs::FileReader reader) : reader_(std::move(reader)) {}

  // The next line without its LF; false at the end. `had_lf` says whether an
  // LF ended it (the last line of a cut file has none). Valid until the next call.
  [[nodiscard]] Result<bool> next(std::string_view& line, bool& had_lf);
  std::uint64_t bytes() const { return bytes_; }
  bool ends_with_lf() const { return bytes_ > 0 && last_ == '\n'; }

 private:
  static constexpr std::size_t kChunk = 1 << 16;
  fs::FileReader reader_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::uint64_t bytes_ = 0;
  char last_ = 0;
};

}  // namespace pellor
