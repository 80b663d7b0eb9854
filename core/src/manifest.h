// Integrity manifests: numbered, chained lists of the hash of every object file.
//
// File "<seq, at least 8 digits>.manifest" in manifest_dir, LF line ends:
//   prev <top of the previous manifest, GENESIS, or BROKEN>
//   top <sha256 hex of the chain text>
//   ts <Unix seconds of the pass>
//   <hash> <relative path>     one per object file, sorted by path, then hash
// The chain text is the prev value, LF, then every "<hash> <path>" LF in file
// order: it covers the predecessor and every entry, not ts nor the number.
// GENESIS starts a chain where no manifest and no time-stamp reply was ever
// seen; BROKEN follows a latest manifest that could not be used as a link
// (the pass that wrote it reported why).
// A relative path keeps every byte of the names below archive_dir except "%",
// blanks, control characters, other Unicode white space and bytes that are
// not UTF-8, which are written as "%HH": one line per entry, one text per name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/env.h"
#include "store.h"

namespace pellor {

struct ManifestEntry {
  std::string rel_path;
  std::string hash;  // lowercase hex as written; whatever the line held when loaded
};

struct Manifest {
  std::vector<ManifestEntry> entries;  // file order
  std::string prev;                    // empty when the file has no prev line
  std::string top;                     // empty when the file has no top line
};

struct ManifestReport {
  std::string top;
  std::string prev;
  std::uint64_t seq = 0;
  std::uint64_t files = 0;    // entry lines written
  std::uint64_t added = 0;    // paths now present, absent from the previous manifest
  std::uint64_t removed = 0;  // paths in the previous manifest, absent now
  std::uint64_t changed = 0;  // paths in both with a different hash
  bool chain_ok = false;      // the latest manifest was a sound link of the chain
  std::string chain_error;    // why not, naming the file; empty when chain_ok
};

inline constexpr std::string_view kGenesis = "GENESIS";
inline constexpr std::string_view kBrokenChain = "BROKEN";
// Held by every pass for its whole run, so passes of any thread or process
// never overlap.
inline constexpr std::string_view kManifestLockName = "manifest.lock";

// "00000001.manifest"; more than eight digits are written in full.
std::string manifest_file_name(std::uint64_t seq);
std::string manifest_chain_text(std::string_view prev, const std::vector<ManifestEntry>& entries);
// lowercase hex SHA-256 of the chain text.
std::string manifest_top_hash(std::string_view prev, const std::vector<ManifestEntry>& entries);

using NumberedPaths = std::vector<std::pair<std::uint64_t, std::string>>;

// (sequence number, path) of every entry named "<number>.manifest" (an optional
// "+", decimal digits, at most 2^64-1), ascending, stable. Never fails: an
// unlistable folder gives none.
NumberedPaths list_manifests(const std::string& manifest_dir);

struct ManifestFolder {
  NumberedPaths manifests;  // as list_manifests
  NumberedPaths replies;    // "<number>.manifest.tsr", same rules and order
};
// Both listings; a folder that cannot be listed is an error, a missing one is empty.
[[nodiscard]] Result<ManifestFolder> scan_manifest_folder(const std::string& manifest_dir);

// The relative path text of an entry (see the file comment).
std::string manifest_rel_path(std::string_view rel_bytes);

// Lines as a pass writes them, read leniently: "prev "/"top " (last one wins,
// trimmed), "ts " skipped, any other line with a blank is "<hash> <path>",
// lines without a blank are skipped.
Manifest parse_manifest(std::string_view text);

// The highest-numbered manifest; none when there is none or it cannot be read
// or is not UTF-8.
std::optional<Manifest> load_latest_manifest(const std::string& manifest_dir);
// Whether load_latest_manifest would give one, read as a stream and not held.
bool latest_manifest_readable(const std::string& manifest_dir);

// rel_path -> hash; a later duplicate path replaces the earlier hash.
std::unordered_map<std::string, std::string> map_manifest_entries(
    const std::vector<ManifestEntry>& entries);

// One pass: hashes every object file below archive_dir and writes the next
// manifest, numbered above every manifest and reply present and never
// replacing a file. Memory stays bounded by the largest folder: the archive
// is walked in path order, the objects hashed on all cores, the baseline read
// as a stream and merged, and the manifest written as it goes. An unreadable object or folder, or an unlistable
// manifest_dir, ends the pass with its error and nothing written; a highest
// number of 2^64-1 ends it with "manifest sequence exhausted". Two entries
// with one relative path count as changed.
[[nodiscard]] Result<ManifestReport> write_integrity_manifest(const std::string& archive_dir,
                                                              const std::string& manifest_dir,
                                                              std::uint64_t ts, Env& env = Env::Default());
// As above, writing the manifest file through `write` (tests inject failures;
// the whole text is then held in memory); `write` must not replace an existing file.
[[nodiscard]] Result<ManifestReport> write_integrity_manifest(const std::string& archive_dir,
                                                              const std::string& manifest_dir,
                                                              std::uint64_t ts, AtomicWriter write,
                                                              Env& env = Env::Default());

}  // namespace pellor
