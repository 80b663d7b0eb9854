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
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "manifest_folder.h"
#include "manifest_line.h"
#include "platform/env.h"
#include "store.h"

namespace pellor {

struct ManifestReport {
  std::string top;
  std::string prev;
  std::uint64_t seq = 0;
  std::uint64_t files = 0;    // entry lines written
  std::uint64_t added = 0;    // paths now present, absent from the previous manifest
  std::uint64_t removed = 0;  // paths in the previous manifest, absent now
  std::uint64_t changed = 0;  // paths in both with a different hash
  // The first 20 removed and changed relative paths, in path order.
  std::vector<std::string> removed_paths;
  std::vector<std::string> changed_paths;
  // Further names of a file or folder already walked: links that lead back
  // into the archive and folders reached again are not walked (no entries of
  // their own); a file's further hard link keeps its entry, with the hash of
  // the one read. The first 20 relative paths in path order, a folder's with
  // "/" at its end.
  std::uint64_t aliases = 0;
  std::vector<std::string> alias_paths;
  std::string baseline_path;  // the manifest compared with; empty for none
  bool chain_ok = false;      // the latest manifest was a sound link of the chain
  std::string chain_error;    // why not, naming the file; empty when chain_ok
};

// Held by every pass for its whole run, so passes of any thread or process
// never overlap.
inline constexpr std::string_view kManifestLockName = "manifest.lock";

// Whether there is a highest-numbered manifest that can be read and is UTF-8
// text, read as a stream and not held.
bool latest_manifest_readable(const std::string& manifest_dir);

// What a time-stamp of the latest manifest would vouch for: the chain check of
// the folder as it stands, and what the pass that wrote the latest manifest
// found against the one before it. Writes nothing.
struct LatestManifestCheck {
  std::string path;          // the latest manifest; empty when there is none
  std::string chain_error;   // as the next pass would report it; empty when the chain holds
  bool follows_break = false;  // its prev is BROKEN: it was written after a break
  std::uint64_t changed = 0;   // against its predecessor
  std::uint64_t removed = 0;
};
[[nodiscard]] Result<LatestManifestCheck> check_latest_manifest(const std::string& manifest_dir);

// One pass: hashes every object file below archive_dir and writes the next
// manifest, numbered above every manifest and reply present and never
// replacing a file. Memory stays bounded by the largest folder: the archive
// is walked in path order, the objects hashed on all cores, the baseline read
// as a stream and merged, and the manifest written as it goes. An unreadable object or folder, or an unlistable
// manifest_dir, ends the pass with its error and nothing written; a highest
// number of 2^64-1 ends it with "manifest sequence exhausted". Two entries
// with one relative path count as changed. Every file and folder is read once
// whatever the number of names that lead to it (see ObjectWalkRules).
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
