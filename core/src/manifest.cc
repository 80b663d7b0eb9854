#include "manifest.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "manifest_chain.h"
#include "manifest_diff.h"
#include "ordered_hasher.h"
#include "platform/file_reader.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/temp_name.h"
#include "sha256.h"
#include "store.h"
#include "text.h"

namespace pellor {
namespace {

constexpr std::string_view kExhausted = "manifest sequence exhausted";

// Where the next manifest's bytes go while the pass runs: a private temporary
// file, or memory for a test's writer. The first failure is kept and reported
// only where writing the whole file used to fail, after the walk.
class ManifestSink {
 public:
  ManifestSink(Env& env, const std::string& manifest_dir, bool in_memory) {
    if (in_memory) return;
    fs::WriteOptions options = fs::WriteOptions::exclusive(0600);
    options.buffer_bytes = 1 << 20;
    auto file = env.begin_write(fs::join_path(manifest_dir, "next.manifest"), options);
    if (file) file_.emplace(std::move(*file));
    else error_ = file.error();
  }
  void append(std::string_view data) {
    if (error_) return;
    if (!file_) {
      text_.append(data);
    } else if (auto s = file_->append(data); !s) {
      error_ = s.error();
    }
  }
  void write_at(std::uint64_t offset, std::string_view data) {
    if (error_) return;
    if (!file_) {
      text_.replace(offset, data.size(), data);
    } else if (auto s = file_->write_at(offset, data); !s) {
      error_ = s.error();
    }
  }
  Status publish(const std::string& path, AtomicWriter write) {
    if (error_) return fail(*error_);
    if (!file_) return write(path, path + ".tmp", text_);
    return file_->publish(path);
  }

 private:
  std::optional<fs::WritableFile> file_;
  std::string text_;
  std::optional<Error> error_;
};

}  // namespace

bool latest_manifest_readable(const std::string& manifest_dir) {
  auto all = list_manifests(manifest_dir);
  if (all.empty()) return false;
  auto reader = fs::FileReader::open(all.back().second, fs::Links::Refuse);
  if (!reader) return false;
  ManifestLineReader lines(std::move(*reader));
  std::string_view line;
  bool had_lf = false;
  for (;;) {
    auto more = lines.next(line, had_lf);
    if (!more || (*more && !is_valid_utf8(line))) return false;
    if (!*more) return true;
  }
}

Result<LatestManifestCheck> check_latest_manifest(const std::string& manifest_dir) {
  LatestManifestCheck out;
  PELLOR_TRY(folder, scan_manifest_folder(manifest_dir));
  if (folder.manifests.empty()) return out;
  // No pass may add a manifest while this one is weighed.
  PELLOR_TRY(lock, os::lock_file_exclusive(fs::join_path(manifest_dir, kManifestLockName)));
  PELLOR_TRY(now, scan_manifest_folder(manifest_dir));
  if (now.manifests.empty()) return out;
  ChainState chain = check_chain(now);
  const auto& [seq, path] = now.manifests.back();
  out.path = path;
  out.chain_error = std::move(chain.error);
  if (chain.baseline_path != path) return out;  // unusable: the chain error says why
  out.follows_break = chain.baseline.prev == kBrokenChain;
  const std::pair<std::uint64_t, std::string>* before = nullptr;
  for (const auto& m : now.manifests) {
    if (m.first >= seq) break;
    before = &m;
  }
  if (!before) return out;
  ManifestScan earlier = scan_manifest_file(before->second, false);
  if (!earlier.usable) return out;  // the pass that wrote the latest reported the break
  PELLOR_TRY(old, BaselineGroups::open(before->second, earlier));
  PELLOR_TRY(latest, BaselineGroups::open(path, chain.baseline));
  Differences differences(std::move(old));
  if (auto s = differences.start(); !s) return fail(s.error());
  for (;;) {
    PELLOR_TRY(group, latest.next());
    if (!group) break;
    if (auto s = differences.add(group->path, group->hash); !s) return fail(s.error());
    if (group->twice) {
      if (auto s = differences.add(group->path, group->hash); !s) return fail(s.error());
    }
  }
  if (auto s = differences.finish(); !s) return fail(s.error());
  out.changed = differences.counts().changed;
  out.removed = differences.counts().removed;
  return out;
}

Result<ManifestReport> write_integrity_manifest(const std::string& archive_dir,
                                                const std::string& manifest_dir,
                                                std::uint64_t ts, Env& env) {
  return write_integrity_manifest(archive_dir, manifest_dir, ts, nullptr, env);
}

Result<ManifestReport> write_integrity_manifest(const std::string& archive_dir,
                                                const std::string& manifest_dir,
                                                std::uint64_t ts, AtomicWriter write, Env& env) {
  if (auto s = fs::create_dirs(manifest_dir, 0700); !s) return fail(s.error());
  // Two passes that overlapped could load the same predecessor and pick the
  // same number.
  PELLOR_TRY(lock, os::lock_file_exclusive(fs::join_path(manifest_dir, kManifestLockName)));

  PELLOR_TRY(folder, scan_manifest_folder(manifest_dir));
  // What a pass killed half-way left; the lock keeps out every live writer here.
  (void)remove_stale_temp_files(env, manifest_dir, static_cast<std::int64_t>(env.unix_time_nanos() / 1000000000ull));
  ChainState chain = check_chain(folder);

  ManifestReport report;
  report.prev = chain.prev;
  report.baseline_path = chain.baseline_path;
  std::optional<BaselineGroups> baseline;
  if (!chain.baseline_path.empty()) {
    PELLOR_TRY(groups, BaselineGroups::open(chain.baseline_path, chain.baseline));
    baseline.emplace(std::move(groups));
  }
  Differences differences(std::move(baseline));
  if (auto s = differences.start(); !s) return fail(s.error());

  // Written as the walk goes; the top, known only at its end, is filled in then.
  ManifestSink sink(env, manifest_dir, write != nullptr);
  const std::string head = "prev " + report.prev + "\ntop ";
  sink.append(head);
  sink.append(std::string(64, '0'));
  sink.append("\nts " + std::to_string(ts) + "\n");
  Sha256 chain_text;
  sha256_update(chain_text, report.prev);
  sha256_update(chain_text, "\n");

  // A folder that cannot be listed outranks an object that cannot be read, as
  // when the whole walk came before the hashing; of several unreadable
  // objects the first in path order is reported.
  std::optional<Error> unreadable;
  Status merged;
  // Aliases come from the walk and, for hard links, from the hashing; each
  // list is in path order and is cut at the number reported.
  constexpr std::size_t kAliasesNamed = 20;
  std::vector<std::string> walk_aliases, file_aliases;
  std::set<fs::FileId> named;  // files with several names, once their first name was written
  auto note_alias = [&](std::vector<std::string>& list, std::string rel) {
    ++report.aliases;
    if (list.size() < kAliasesNamed) list.push_back(std::move(rel));
  };
  std::string line, hex;
  auto consume = [&](OrderedHasher::Batch& batch) {
    for (auto& job : batch) {
      if (unreadable || !merged) return;
      // Purged between the listing and the read: it counts as removed, as it
      // would a moment later. A dangling link still fails the pass.
      if (!job.hash && job.hash.error().is_not_found() && !fs::name_exists(job.path)) continue;
      if (!job.hash) {
        unreadable = with_path(job.hash.error(), job.path);
        return;
      }
      if (job.shared && !named.insert(*job.shared).second) note_alias(file_aliases, job.rel);
      hex = to_lower_hex(*job.hash);
      line.assign(hex).append(" ").append(job.rel).append("\n");
      sink.append(line);
      sha256_update(chain_text, line);
      ++report.files;
      merged = differences.add(job.rel, hex);
    }
  };
  constexpr std::size_t kBatch = 32;
  Status walked;
  {
    OrderedHasher hasher(hashing_threads());
    OrderedHasher::Batch batch;
    auto visit = [&](ObjectFile& file) -> Result<bool> {
      if (!merged) return fail(merged.error());
      if (unreadable) return true;  // only listing errors can still change the outcome
      batch.push_back({.path = std::move(file.path), .rel = std::move(file.rel_key), .through_link = file.through_link});
      if (batch.size() >= kBatch) {
        hasher.submit(std::move(batch), consume);
        batch = {};
      }
      return true;
    };
    // In entry order, and strict: the pass must not vouch for a folder it could not see.
    ObjectWalkRules rules;
    rules.order = ObjectWalkRules::Order::ByKey;
    rules.key = manifest_rel_path;
    rules.strict = true;
    rules.on_alias = [&](ObjectFile& alias) { note_alias(walk_aliases, std::move(alias.rel_key)); };
    walked = walk_object_files(archive_dir, rules, visit);
    if (walked && !batch.empty()) hasher.submit(std::move(batch), consume);
    hasher.finish(consume);
  }
  if (!merged && walked) walked = merged;
  if (!walked) return fail(walked.error());
  if (unreadable) return fail(*unreadable);
  if (auto s = differences.finish(); !s) return fail(s.error());
  report.added = differences.counts().added;
  report.removed = differences.counts().removed;
  report.changed = differences.counts().changed;
  report.removed_paths = differences.counts().removed_paths;
  report.changed_paths = differences.counts().changed_paths;
  report.alias_paths = std::move(walk_aliases);
  report.alias_paths.insert(report.alias_paths.end(), file_aliases.begin(), file_aliases.end());
  std::sort(report.alias_paths.begin(), report.alias_paths.end());
  if (report.alias_paths.size() > kAliasesNamed) report.alias_paths.resize(kAliasesNamed);
  report.top = to_lower_hex(sha256_finalize(chain_text));
  sink.write_at(head.size(), report.top);

  // Listed again after the hashing. The number follows the newest manifest: a
  // reply name alone (planted far ahead, say) never moves it, but a number a
  // reply or a stray entry already bears is passed over.
  PELLOR_TRY(now, scan_manifest_folder(manifest_dir));
  std::set<std::uint64_t> replied;
  for (const auto& reply : now.replies) replied.insert(reply.first);
  report.seq = now.manifests.empty() ? 1 : now.manifests.back().first + 1;
  while (replied.contains(report.seq) ||
         env.name_exists(fs::join_path(manifest_dir, manifest_file_name(report.seq)))) {
    if (report.seq >= kMaxPlausibleManifestNumber) return fail(ErrorKind::Other, std::string(kExhausted));
    ++report.seq;
  }
  if (report.seq > kMaxPlausibleManifestNumber) return fail(ErrorKind::Other, std::string(kExhausted));

  std::string path = fs::join_path(manifest_dir, manifest_file_name(report.seq));
  // Flushed and linked into place, never over an existing file: a manifest is
  // evidence, and neither a torn one nor a replaced one may stand in the chain.
  if (auto s = sink.publish(path, write); !s) {
    // In place under a name that was free, only its folder's flush failed: the
    // next pass chains to it, so it is no unwritten manifest.
    if (env.name_exists(path))
      return fail(with_context(s.error(), "manifest #" + std::to_string(report.seq) +
                                              " written, its folder could not be flushed: "));
    return fail(with_context(s.error(), "write " + path + ": "));
  }

  report.chain_error = std::move(chain.error);
  report.chain_ok = report.chain_error.empty();
  return report;
}

}  // namespace pellor
