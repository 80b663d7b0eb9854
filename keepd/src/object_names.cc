/*
 * Finds archived objects whose name promises a digest that their plain bytes do not have.
 * for_each_entry streams a manifest's entries, and named_digest pulls the digest out of an object
 * path. starts_sealed tells sealed objects, whose bytes cannot match their name, from plain ones
 * by their leading magic. find_plain_name_mismatches combines these, then drops the mismatches
 * that the previous manifest already listed unchanged, so each one is reported once.
 */
#include "object_names.h"

#include <functional>
#include <unordered_set>

#include "cipher.h"
#include "manifest_line.h"
#include "platform/file_reader.h"
#include "platform/fs.h"

namespace pellor::keepd {
namespace {

bool is_lower_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The digest an object path "ab/cd/<digest>.m" names, or empty.
std::string_view named_digest(std::string_view rel) {
  // The path must be exactly 72 characters, and its two folders must repeat the digest's first
  // four hex digits; for example, digest 3fa0… lives at 3f/a0/3fa0….m.
  if (rel.size() != 2 + 1 + 2 + 1 + 64 + 2 || rel[2] != '/' || rel[5] != '/' || !rel.ends_with(".m")) return {};
  std::string_view digest = rel.substr(6, 64);
  if (!is_lower_hex(digest) || rel.substr(0, 2) != digest.substr(0, 2) || rel.substr(3, 2) != digest.substr(2, 2))
    return {};
  return digest;
}

bool starts_sealed(const std::string& path) {
  auto reader = fs::FileReader::open(path, fs::Links::Refuse);
  if (!reader) return true;  // not readable now: the next check reads it
  std::string head(kRecordMagic.size(), '\0');
  size_t got = 0;
  // This loops because a read may return fewer bytes than asked for; a zero read means end of
  // file.
  while (got < head.size()) {
    auto n = reader->read(head.data() + got, head.size() - got);
    if (!n) return true;
    if (*n == 0) break;
    got += *n;
  }
  // A file shorter than the magic counts as plain, so a truncated object with a wrong hash is
  // reported.
  return got == head.size() && head == kRecordMagic;
}

// Each "<hash> <path>" entry of a manifest, in its order.
Status for_each_entry(const std::string& manifest_path, const std::function<void(std::string_view hash,
                                                                                 std::string_view rel)>& visit) {
  PELLOR_TRY(reader, fs::FileReader::open(manifest_path, fs::Links::Refuse));
  ManifestLineReader lines(std::move(reader));
  std::string_view line;
  bool had_lf = false;
  for (;;) {
    PELLOR_TRY(more, lines.next(line, had_lf));
    if (!more) return {};
    ManifestLine entry = parse_manifest_line(line, had_lf);
    // Other line kinds are skipped, and a read error ends the walk and is returned.
    if (entry.kind == ManifestLine::Kind::Entry) visit(entry.hash, entry.value);
  }
}

}  // namespace

Result<NameMismatches> find_plain_name_mismatches(const std::string& archive_dir, const std::string& manifest_path,
                                                  const std::string& previous_path) {
  // "<hash> <path>" of each mismatch, in manifest order.
  std::vector<std::string> found;
  auto collected = for_each_entry(manifest_path, [&](std::string_view hash, std::string_view rel) {
    std::string_view digest = named_digest(rel);
    // A path that names no digest, or whose hash agrees with its digest, is not a mismatch.
    if (digest.empty() || hash == digest) return;
    // A sealed object's stored bytes never hash to its name, so only plain objects count; an
    // unreadable one is treated as sealed until a later check.
    if (starts_sealed(fs::join_path(archive_dir, std::string(rel)))) return;
    found.push_back(std::string(hash) + " " + std::string(rel));
  });
  if (!collected) return fail(collected.error());
  // One the check before saw as it is now was reported by that check.
  if (!found.empty() && !previous_path.empty()) {
    std::unordered_set<std::string> seen_before;
    const std::unordered_set<std::string> wanted(found.begin(), found.end());
    auto read = for_each_entry(previous_path, [&](std::string_view hash, std::string_view rel) {
      std::string key = std::string(hash) + " " + std::string(rel);
      if (wanted.contains(key)) seen_before.insert(std::move(key));
    });
    // If the previous manifest cannot be read, nothing is dropped and every mismatch is reported
    // again.
    if (read) std::erase_if(found, [&](const std::string& key) { return seen_before.contains(key); });
  }
  NameMismatches out;
  // count covers every remaining mismatch. Only the first kNamedMismatches paths are kept, with
  // the hash and its space cut off.
  out.count = found.size();
  for (size_t i = 0; i < found.size() && i < kNamedMismatches; ++i) out.paths.push_back(found[i].substr(found[i].find(' ') + 1));
  return out;
}

}  // namespace pellor::keepd
