#include "manifest_chain.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "der.h"
#include "manifest_line.h"
#include "platform/fs.h"
#include "text.h"

namespace pellor {
namespace {

bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The top of a manifest's chain text under `prev`, read again from the file.
Result<std::string> rehash_manifest(const std::string& path, std::string_view prev) {
  PELLOR_TRY(reader, fs::FileReader::open(path, fs::Links::Refuse));
  ManifestLineReader lines(std::move(reader));
  Sha256 sha;
  sha256_update(sha, prev);
  sha256_update(sha, "\n");
  std::string_view line;
  bool had_lf = false;
  for (;;) {
    PELLOR_TRY(more, lines.next(line, had_lf));
    if (!more) break;
    ManifestLine p = parse_manifest_line(line, had_lf);
    if (p.kind == ManifestLine::Kind::Entry) hash_entry_line(sha, p.hash, p.value);
  }
  return to_lower_hex(sha256_finalize(sha));
}

// The manifest with the highest number below `seq` (the last listed among
// equals), if any.
const std::pair<std::uint64_t, std::string>* predecessor_of(const NumberedPaths& manifests, std::uint64_t seq) {
  const std::pair<std::uint64_t, std::string>* found = nullptr;
  for (const auto& m : manifests) {
    if (m.first >= seq) break;
    found = &m;
  }
  return found;
}

void add_problem(std::string& error, const std::string& problem) {
  if (problem.empty()) return;
  if (!error.empty()) error += "; ";
  error += problem;
}

Result<Sha256Bytes> hash_whole_file(const std::string& path) {
  PELLOR_TRY(reader, fs::FileReader::open(path));
  Sha256 sha;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    PELLOR_TRY(got, reader.read(buffer.data(), buffer.size()));
    if (got == 0) break;
    sha256_update(sha, std::string_view(buffer.data(), got));
  }
  return sha256_finalize(sha);
}

// Why the newest replies do not vouch for their manifest as it stands now
// (rewritten after it was stamped), empty when they do. A reply that holds no
// readable imprint vouches for nothing and is passed over.
std::string check_newest_replies(const ManifestFolder& folder) {
  if (folder.replies.empty()) return {};
  const std::uint64_t newest = folder.replies.back().first;
  const std::string* stamped = nullptr;
  for (const auto& [seq, path] : folder.manifests)
    if (seq == newest) stamped = &path;
  if (!stamped) return {};  // reported as a reply without its manifest
  std::optional<Result<Sha256Bytes>> digest;
  std::string error;
  for (const auto& [seq, reply_path] : folder.replies) {
    if (seq != newest) continue;
    auto reply = fs::read_file(reply_path);
    if (!reply) {
      add_problem(error, reply_path + " cannot be read: " + reply.error().text);
      continue;
    }
    auto imprint = read_reply_imprint(*reply);
    if (!imprint) continue;
    if (!digest) digest = hash_whole_file(*stamped);
    if (!*digest) {
      add_problem(error, *stamped + " cannot be read: " + digest->error().text);
      break;
    }
    const auto& d = **digest;
    if (imprint->algorithm_oid != kSha256OidContent ||
        imprint->hashed_message != std::string_view(reinterpret_cast<const char*>(d.data()), d.size()))
      add_problem(error, reply_path + " does not vouch for " + *stamped + " as it stands (imprint differs)");
  }
  return error;
}

// Whether `path` was last written before `moment` (unknown times: no).
bool written_before(const std::string& path, const std::optional<std::pair<std::int64_t, std::uint32_t>>& moment) {
  if (!moment) return false;
  auto info = fs::stat_path(path);
  return info && std::pair<std::int64_t, std::uint32_t>{info->mtime_unix, info->mtime_nanos} < *moment;
}

}  // namespace

ManifestScan scan_manifest_file(const std::string& path, bool check_top) {
  ManifestScan f;
  auto unreadable = [&](const Error& e) {
    f = ManifestScan{};
    f.problem = path + " cannot be read: " + e.text;
    return f;
  };
  auto reader = fs::FileReader::open(path, fs::Links::Refuse);
  if (!reader) return unreadable(reader.error());
  ManifestLineReader lines(std::move(*reader));
  bool utf8 = true, hashing = false;
  std::string hashed_prev, last_path;
  Sha256 sha;
  std::string_view line;
  bool had_lf = false;
  for (;;) {
    auto more = lines.next(line, had_lf);
    if (!more) return unreadable(more.error());
    if (!*more) break;
    // An LF never occurs inside a UTF-8 sequence: the file is UTF-8 when every line is.
    if (!utf8 || !(utf8 = is_valid_utf8(line))) continue;
    ManifestLine p = parse_manifest_line(line, had_lf);
    if (p.kind == ManifestLine::Kind::Prev) {
      f.prev = p.value;
    } else if (p.kind == ManifestLine::Kind::Top) {
      f.top = p.value;
    } else if (p.kind == ManifestLine::Kind::Entry) {
      if (f.entries > 0 && p.value < last_path) f.sorted = false;
      last_path = p.value;
      ++f.entries;
      if (check_top) {
        // Hashed as read under the prev seen so far; a prev line further
        // down (the last one counts) means reading it once more.
        if (!hashing) {
          hashed_prev = f.prev;
          sha256_update(sha, hashed_prev);
          sha256_update(sha, "\n");
          hashing = true;
        }
        hash_entry_line(sha, p.hash, p.value);
      }
    }
  }
  if (!utf8) {
    f = ManifestScan{};
    f.problem = path + " is not UTF-8 text";
    return f;
  }
  f.usable = true;
  if (lines.bytes() == 0) {
    f.problem = path + " is empty";
  } else if (!lines.ends_with_lf()) {
    f.problem = path + " is cut short";
  } else if (f.prev != kGenesis && f.prev != kBrokenChain && !is_lower_hex64(f.prev)) {
    f.problem = path + " has no valid prev line";
  } else if (!is_lower_hex64(f.top)) {
    f.problem = path + " has no valid top line";
  } else if (check_top) {
    std::string top;
    if (hashing && hashed_prev == f.prev) {
      top = to_lower_hex(sha256_finalize(sha));
    } else {
      auto again = rehash_manifest(path, f.prev);
      if (!again) return unreadable(again.error());
      top = std::move(*again);
    }
    if (top != f.top) f.problem = path + " top does not match its content";
  }
  return f;
}

ChainState check_chain(const ManifestFolder& folder) {
  ChainState check;
  const NumberedPaths& manifests = folder.manifests;
  // Planted beside the chain: reported by the first pass after it appeared
  // (the latest manifest is older), and the chain is not vouched for.
  std::optional<std::pair<std::int64_t, std::uint32_t>> latest_written;
  if (!manifests.empty()) {
    if (auto info = fs::stat_path(manifests.back().second))
      latest_written.emplace(info->mtime_unix, info->mtime_nanos);
  }
  for (const auto& stray : folder.strays) {
    if (!latest_written || !stray.written || *stray.written >= *latest_written) add_problem(check.error, stray.text);
  }
  if (manifests.empty()) {
    if (folder.replies.empty()) {
      check.prev = kGenesis;
    } else {
      check.prev = kBrokenChain;
      add_problem(check.error, folder.replies.back().second + " has no manifest");
    }
    return check;
  }
  const auto& [seq, path] = manifests.back();
  ManifestScan latest = scan_manifest_file(path, true);
  add_problem(check.error, latest.problem);
  const bool sound = latest.problem.empty();
  check.prev = sound ? latest.top : std::string(kBrokenChain);

  // Two files bearing the highest number: either one may be the planted one.
  if (manifests.size() > 1 && manifests[manifests.size() - 2].first == seq) {
    add_problem(check.error, manifests[manifests.size() - 2].second + " and " + path + " bear one number");
  }

  const auto* before = predecessor_of(manifests, seq);
  const bool links_back = sound && latest.prev != kBrokenChain;
  std::optional<ManifestScan> earlier;
  if (before && (links_back || !latest.usable)) earlier = scan_manifest_file(before->second, false);
  // The latest one's prev must be its predecessor's top; BROKEN follows a break
  // that the pass which wrote it reported already.
  if (links_back) {
    const std::string& prev = latest.prev;
    if (!before) {
      if (prev != kGenesis) add_problem(check.error, path + " prev names no earlier manifest");
    } else if (!earlier->usable) {
      add_problem(check.error, earlier->problem);
    } else if (earlier->top != prev) {
      add_problem(check.error, path + " prev does not match the top of " + before->second);
    }
  }

  // A reply above the latest manifest is evidence of a manifest that is gone,
  // reported by the first pass after it appeared: the manifest that pass wrote
  // is newer, and later passes do not report it again.
  if (!folder.replies.empty() && folder.replies.back().first > seq &&
      !written_before(folder.replies.back().second, latest_written)) {
    add_problem(check.error, folder.replies.back().second + " has no manifest");
  }

  add_problem(check.error, check_newest_replies(folder));

  if (latest.usable) {
    check.baseline_path = path;
    check.baseline = std::move(latest);
  } else if (earlier && earlier->usable) {
    check.baseline_path = before->second;
    check.baseline = std::move(*earlier);
  }
  return check;
}

}  // namespace pellor
