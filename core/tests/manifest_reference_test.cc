// The streaming integrity check against the straightforward in-memory one it
// replaced (kept here as the reference): for every archive in the table both
// must write byte-identical manifests and give identical reports or errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>

#include "manifest.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/target.h"
#include "sha256.h"
#include "store.h"
#include "text.h"

namespace pellor {
namespace {

namespace stdfs = std::filesystem;

// ---- Reference: the whole archive and both manifests in memory. ----

bool ref_is_lower_hex64(std::string_view s) {
  // Accepts exactly 64 characters, each 0-9 or a-f, so uppercase hex, any other length and the
  // empty string all fail.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The outcome of reading one manifest: parsed is set once the file was read and is UTF-8, even
// when problem is then filled in, and an empty problem marks a sound link.
struct RefFile {
  std::optional<Manifest> parsed;
  std::string problem;
};

// Only the first failing check is recorded. Read and UTF-8 failures leave parsed empty, but every
// later check runs after parsing, so a file with a bad top or no final newline can still serve as
// a baseline.
RefFile ref_read(const std::string& path) {
  RefFile f;
  auto text = fs::read_file(path);
  if (!text) {
    f.problem = path + " cannot be read: " + text.error().text;
    return f;
  }
  if (!is_valid_utf8(*text)) {
    f.problem = path + " is not UTF-8 text";
    return f;
  }
  f.parsed = parse_manifest(*text);
  const Manifest& m = *f.parsed;
  // Parsing empty text gives a manifest with no entries, so an empty file is still parsed and
  // becomes a baseline with nothing in it.
  if (text->empty()) {
    f.problem = path + " is empty";
  } else if (text->back() != '\n') {
    f.problem = path + " is cut short";
  } else if (m.prev != kGenesis && m.prev != kBrokenChain && !ref_is_lower_hex64(m.prev)) {
    f.problem = path + " has no valid prev line";
  } else if (!ref_is_lower_hex64(m.top)) {
    f.problem = path + " has no valid top line";
  } else if (manifest_top_hash(m.prev, m.entries) != m.top) {
    f.problem = path + " top does not match its content";
  }
  return f;
}

// Joins problems with "; " and skips empty ones, so a sound file adds nothing; for example "x is
// empty" then "y has no manifest" gives "x is empty; y has no manifest".
void ref_add(std::string& error, const std::string& problem) {
  if (problem.empty()) return;
  if (!error.empty()) error += "; ";
  error += problem;
}

// baseline is the manifest whose entries the new pass is counted against, prev is what the new
// manifest's prev line will say, and error collects every chain problem found.
struct RefChain {
  std::optional<Manifest> baseline;
  std::string prev;
  std::string error;
};

// Relies on the folder's lists being in ascending number order: back() is taken as the latest, and
// the loop below stops at the first number not below it.
RefChain ref_chain(const ManifestFolder& folder) {
  RefChain check;
  const NumberedPaths& manifests = folder.manifests;
  // With no manifests, no replies means the chain starts at genesis; a reply with no manifest at
  // all means history is gone, so the chain is marked broken.
  if (manifests.empty()) {
    if (folder.replies.empty()) {
      check.prev = kGenesis;
    } else {
      check.prev = kBrokenChain;
      check.error = folder.replies.back().second + " has no manifest";
    }
    return check;
  }
  const auto& [seq, path] = manifests.back();
  RefFile latest = ref_read(path);
  ref_add(check.error, latest.problem);
  const bool sound = latest.problem.empty();
  // Only a sound latest manifest can be chained to; any problem forces the broken marker, so the
  // next manifest never claims genesis after a loss.
  check.prev = sound ? latest.parsed->top : std::string(kBrokenChain);
  // Two names can parse to one number (for example a padded and an unpadded one); only the last
  // two entries of the list are compared.
  if (manifests.size() > 1 && manifests[manifests.size() - 2].first == seq)
    ref_add(check.error, manifests[manifests.size() - 2].second + " and " + path + " bear one number");
  // before becomes the highest-numbered manifest strictly below the latest, so a duplicate of the
  // latest number is never taken as its predecessor.
  const std::pair<std::uint64_t, std::string>* before = nullptr;
  for (const auto& m : manifests) {
    if (m.first >= seq) break;
    before = &m;
  }
  std::optional<RefFile> earlier;
  // The predecessor is read even when no prev check follows, because it is the fallback baseline.
  if (before) earlier = ref_read(before->second);
  // A latest manifest whose own prev is the broken marker already reported its break, so its link
  // is not checked again and the pass after a break is quiet.
  if (sound && latest.parsed->prev != kBrokenChain) {
    const std::string& prev = latest.parsed->prev;
    // With no predecessor only genesis is a valid prev; for example, manifest 2 left alone after
    // manifest 1 was deleted fails here.
    if (!before) {
      if (prev != kGenesis) ref_add(check.error, path + " prev names no earlier manifest");
    } else if (!earlier->parsed) {
      ref_add(check.error, earlier->problem);
    } else if (earlier->parsed->top != prev) {
      ref_add(check.error, path + " prev does not match the top of " + before->second);
    }
  }
  // A reply numbered above the latest manifest shows that its manifest is missing; only the last
  // reply is checked.
  if (!folder.replies.empty() && folder.replies.back().first > seq)
    ref_add(check.error, folder.replies.back().second + " has no manifest");
  // If neither the latest nor its predecessor parsed, the baseline stays empty and every file
  // counts as added.
  if (latest.parsed) check.baseline = std::move(latest.parsed);
  else if (earlier && earlier->parsed) check.baseline = std::move(earlier->parsed);
  return check;
}

// Each path counts once per side. A path listed twice on either side counts as changed, even if it
// is new, and removed counts old paths that are absent now. Example: old {a:h1}, new {a:h1, a:h1}
// gives changed 1, and old {a, b} with new {a} gives removed 1.
void ref_count(const std::vector<ManifestEntry>& old_entries, const std::vector<ManifestEntry>& entries,
               ManifestReport& report) {
  struct Seen {
    std::string hash;
    bool twice = false;
  };
  auto to_map = [](const std::vector<ManifestEntry>& list) {
    std::unordered_map<std::string, Seen> map;
    for (const auto& e : list) {
      // try_emplace keeps the first entry's hash; a later duplicate only sets twice.
      auto [it, fresh] = map.try_emplace(e.rel_path, Seen{e.hash});
      if (!fresh) it->second.twice = true;
    }
    return map;
  };
  auto old_map = to_map(old_entries);
  auto new_map = to_map(entries);
  for (const auto& [rel, now] : new_map) {
    auto it = old_map.find(rel);
    if (it == old_map.end()) {
      if (now.twice) ++report.changed;
      else ++report.added;
    } else if (now.twice || it->second.twice || it->second.hash != now.hash) {
      ++report.changed;
    }
  }
  for (const auto& [rel, was] : old_map) report.removed += new_map.count(rel) == 0 ? 1 : 0;
}

// Steps in order: create the folder, take the exclusive lock, scan, judge the chain, hash every
// object, sort, count, rescan for the number, write. The lock value lives in a local until the
// function returns.
Result<ManifestReport> reference_pass(const std::string& archive_dir, const std::string& manifest_dir,
                                      std::uint64_t ts) {
  // The folder is created first so the lock file has somewhere to live.
  if (auto s = fs::create_dirs(manifest_dir); !s) return fail(s.error());
  PELLOR_TRY(lock, os::lock_file_exclusive(fs::join_path(manifest_dir, kManifestLockName)));
  PELLOR_TRY(folder, scan_manifest_folder(manifest_dir));
  RefChain chain = ref_chain(folder);
  // Any object that cannot be read fails the pass here, before anything is written.
  PELLOR_TRY(paths, list_object_files(archive_dir));
  std::vector<ManifestEntry> entries;
  for (const auto& path : paths) {
    PELLOR_TRY(bytes, fs::read_file(path));
    // Drops the archive folder and one separator, then turns native separators into '/' so the
    // text is the same on every platform before escaping.
    std::string rel = path.substr(archive_dir.size() + 1);
    std::replace(rel.begin(), rel.end(), fs::kSeparator, '/');
    entries.push_back({manifest_rel_path(rel), sha256_hex(bytes)});
  }
  // Sorting on the escaped text, not the raw names, makes the order match the bytes written; the
  // hash only breaks ties between equal paths.
  std::sort(entries.begin(), entries.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
    return a.rel_path != b.rel_path ? a.rel_path < b.rel_path : a.hash < b.hash;
  });
  ManifestReport report;
  report.prev = chain.prev;
  // ts is not part of the top, so two passes over the same content with the same prev give the
  // same top.
  report.top = manifest_top_hash(report.prev, entries);
  report.files = entries.size();
  ref_count(chain.baseline ? chain.baseline->entries : std::vector<ManifestEntry>{}, entries, report);
  // The folder is scanned again for the number, and the highest number among manifests and replies
  // is used, so a reply numbered 7 makes the next manifest 8.
  PELLOR_TRY(now, scan_manifest_folder(manifest_dir));
  std::uint64_t highest = 0;
  for (const NumberedPaths* list : {&now.manifests, &now.replies})
    if (!list->empty()) highest = std::max(highest, list->back().first);
  // The largest number has no successor, so the pass fails instead of wrapping to 0.
  if (highest == std::numeric_limits<std::uint64_t>::max())
    return fail(ErrorKind::Other, "manifest sequence exhausted");
  report.seq = highest + 1;
  std::string text = "prev " + report.prev + "\ntop " + report.top + "\nts " + std::to_string(ts) + "\n";
  for (const auto& e : entries) text.append(e.hash).append(" ").append(e.rel_path).append("\n");
  std::string path = fs::join_path(manifest_dir, manifest_file_name(report.seq));
  // An exclusive write fails instead of replacing a file that already has this name.
  if (auto s = fs::write_file(path, text, fs::WriteOptions::exclusive(0644)); !s) return fail(s.error());
  // The chain result is attached only after the write, so a broken chain still produces a manifest
  // that records the break.
  report.chain_error = std::move(chain.error);
  report.chain_ok = report.chain_error.empty();
  return report;
}

// ---- The table. ----

class XorCipher : public RecordCipher {
 public:
  // Each byte is XORed with one fixed byte and a four-byte "ENC1" prefix is added; decrypt drops
  // four bytes and XORs back, so stored bytes differ from the record yet round-trip.
  Result<std::string> encrypt_record(std::string_view bytes) const override {
    std::string out(bytes);
    for (char& c : out) c = static_cast<char>(c ^ 0x5A);
    return "ENC1" + out;
  }
  Result<std::string> decrypt_record(std::string_view bytes) const override {
    std::string out(bytes.substr(4));
    for (char& c : out) c = static_cast<char>(c ^ 0x5A);
    return out;
  }
};

// The test sets the archive folder, the manifest folder and the store root before a case's setup
// runs.
struct Fixture {
  stdfs::path archive, manifests;
  ObjectStore store;

  // Stores a record keyed by its SHA-256 and gives the object file's path relative to the archive.
  std::string put(std::string_view record) { return store_object(store, sha256_hex(record), record).value().rel_path; }
  // Writes raw bytes under the archive, creating parent folders and bypassing the store; used to
  // tamper with objects and plant foreign files.
  void file(const stdfs::path& rel, std::string_view bytes) const {
    stdfs::create_directories((archive / rel).parent_path());
    std::ofstream(archive / rel, std::ios::binary | std::ios::trunc) << bytes;
  }
  // History is written by the reference, so only the pass under test differs.
  void pass(std::uint64_t ts = 1700000000) const {
    // A failed ASSERT here only leaves this helper, so the test checks HasFatalFailure after each
    // setup.
    ASSERT_TRUE(reference_pass(archive.string(), manifests.string(), ts));
  }
  // The last entry of the listing, that is, the highest-numbered manifest.
  stdfs::path latest() const { return list_manifests(manifests.string()).back().second; }
  std::string read(const stdfs::path& p) const { return fs::read_file(p.string()).value(); }
  void write(const stdfs::path& p, std::string_view bytes) const {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Rewrites the latest manifest's entry lines with `edit` and a top that matches them.
  void forge_latest(const std::function<void(std::vector<ManifestEntry>&)>& edit) const {
    // ts is set to 1 and the top recomputed, so the file is self-consistent and only the edit to
    // its entries differs; entries are written in their edited order.
    Manifest m = parse_manifest(read(latest()));
    edit(m.entries);
    std::string text = "prev " + m.prev + "\ntop " + manifest_top_hash(m.prev, m.entries) + "\nts 1\n";
    for (const auto& e : m.entries) text.append(e.hash).append(" ").append(e.rel_path).append("\n");
    write(latest(), text);
  }
};

// Names with bytes that sort below '/' ('!', '-', '.', space, '%', tab, newline, 0x01) sit beside
// names inside folders, together with bytes that are not plain ASCII, so escaped-path order and
// folder-walk order disagree. Each file holds its own name.
void names_below_slash(Fixture& f) {
  for (const char* rel : {"a/b.m", "a!b.m", "a!/c.m", "a-/d.m", "a.m", "a b.m", "a%.m", "a\tb.m", "a\nb.m",
                          "a\xff.m", "a\xe2\x80\x83q.m", "a/b/c.m", "a./e.m", "a\x01/f.m", "\xef\xbf\xbd.m"})
    f.file(rel, rel);
}

// Links, FIFOs and names Windows cannot hold.
constexpr bool kPosixOnly = true;

// posix_only cases are skipped on Windows.
struct Case {
  const char* name;
  std::function<void(Fixture&)> setup;
  bool posix_only = false;
};

// Each setup builds the archive and any history with the reference pass, then leaves a state that
// both checks must judge alike.
const Case kCases[] = {
    {"empty archive", [](Fixture&) {}},
    {"empty archive after a pass", [](Fixture& f) { f.pass(); }},
    {"plain, one added", [](Fixture& f) {
       // The comma operator just runs the stores in sequence.
       f.put("one"), f.put("two"), f.put("three");
       f.pass();
       f.put("four");
     }},
    {"encrypted, one changed", [](Fixture& f) {
       f.store.cipher = std::make_unique<XorCipher>();
       std::string rel = f.put("secret one");
       f.put("secret two");
       f.pass();
       // The overwritten object keeps the cipher's prefix, but only the hash of the stored bytes
       // counts, so it is seen as changed.
       f.file(rel, "ENC1 forged");
     }},
    {"foreign files and staging", [](Fixture& f) {
       f.put("kept");
       // Files whose inclusion depends on the object-listing rules: letter case, a bare ".m", a
       // ".tmp" suffix, a staging folder, deep folders and a folder named like an object.
       f.file("notes.txt", "x"), f.file("X.M", "x"), f.file(".m", "x"), f.file("ab/cd/e.m.tmp", "x");
       f.file(".staging/ab/cd/s.m", "x"), f.file("deep/er/still/d.m", "d"), f.file("dir.m/inner.m", "i");
       f.pass();
       f.file("late/z.m", "z");
     }},
    {"names with bytes below the separator", [](Fixture& f) { names_below_slash(f); }, kPosixOnly},
    {"names with bytes below the separator, second pass, one removed", [](Fixture& f) {
       names_below_slash(f);
       f.pass();
       stdfs::remove(f.archive / "a!b.m");
       f.file("a!b!.m", "new");
     }, kPosixOnly},
    {"links", [](Fixture& f) {
       f.put("linked");
       f.file("real/x.m", "x");
       // A folder link, a link looping back to the archive root and a file link; both checks must
       // treat them identically.
       stdfs::create_directory_symlink(f.archive / "real", f.archive / "alias");
       stdfs::create_directory_symlink(f.archive, f.archive / "real" / "loop");
       stdfs::create_symlink(f.archive / "real" / "x.m", f.archive / "filelink.m");
       f.pass();
     }, kPosixOnly},
    {"tampered: changed, removed, added, swapped", [](Fixture& f) {
       std::string a = f.put("a"), b = f.put("b"), c = f.put("c");
       f.put("d");
       f.pass();
       f.file(a, "changed");
       stdfs::remove(f.archive / c);
       f.put("added");
       std::string bytes_b = f.read(f.archive / b);
       // Swapping two objects' bytes keeps the set of hashes but changes each path's hash, so both
       // count as changed.
       f.file(b, f.read(f.archive / a)), f.file(a, bytes_b);
     }},
    {"latest lists one path twice", [](Fixture& f) {
       f.put("a"), f.put("b");
       f.pass();
       // The first entry is duplicated, so the baseline lists one path twice.
       f.forge_latest([](auto& e) { e.push_back(e.front()); });
     }},
    {"latest lists entries out of order", [](Fixture& f) {
       f.put("a"), f.put("b"), f.put("c");
       f.pass();
       f.put("d");
       // Reversed entries plus an invalid last hash give an unsorted, odd baseline whose
       // recomputed top still matches.
       f.forge_latest([](auto& e) {
         std::reverse(e.begin(), e.end());
         e.back().hash = "0";
       });
     }},
    {"latest has its prev line last", [](Fixture& f) {
       f.put("a");
       f.pass();
       f.pass();
       std::string text = f.read(f.latest());
       std::size_t lf = text.find('\n');
       // Moves the prev line to the end; the bytes differ while the lines stay the same.
       f.write(f.latest(), text.substr(lf + 1) + text.substr(0, lf + 1));
     }},
    {"latest with CR line ends and padded fields", [](Fixture& f) {
       f.put("a"), f.put("b");
       f.pass();
       std::string text = f.read(f.latest()), out;
       // Every '\n' becomes two spaces plus CR LF, testing that both checks read padded fields and
       // CR line ends alike.
       for (char c : text) c == '\n' ? out += "  \r\n" : out += c;
       f.write(f.latest(), out);
     }},
    {"broken: latest not UTF-8", [](Fixture& f) {
       f.put("a");
       f.pass(), f.pass();
       // The trailing 0xff byte makes the file non-UTF-8 and leaves it without a final newline;
       // the UTF-8 check comes first.
       f.write(f.latest(), f.read(f.latest()) + "\xff");
     }},
    {"broken: latest cut short", [](Fixture& f) {
       f.put("a"), f.put("b");
       f.pass();
       std::string text = f.read(f.latest());
       // Dropping ten bytes cuts the last entry line short.
       f.write(f.latest(), text.substr(0, text.size() - 10));
     }},
    {"broken: latest empty", [](Fixture& f) {
       f.put("a");
       f.pass(), f.pass();
       f.write(f.latest(), "");
     }},
    {"broken: latest is a folder", [](Fixture& f) {
       f.put("a");
       f.pass();
       // A folder named as manifest 2 becomes the newest name, above the real manifest 1.
       stdfs::create_directory(f.manifests / manifest_file_name(2));
     }},
    {"broken: top edited", [](Fixture& f) {
       f.put("a");
       f.pass();
       std::string text = f.read(f.latest());
       // Flips one bit of the top's first character, so the top no longer matches its content.
       text[text.find("top ") + 4] ^= 1;
       f.write(f.latest(), text);
     }},
    {"broken: prev does not match the predecessor", [](Fixture& f) {
       f.put("a");
       f.pass(), f.pass();
       // forge_latest with no edit fixes the layout so that everything after "\nts 1\n" is entry
       // lines; prev is then replaced and the top recomputed, leaving a self-consistent file whose
       // prev names no real predecessor.
       f.forge_latest([](auto&) {});
       std::string text = f.read(f.latest());
       Manifest m = parse_manifest(text);
       std::string prev(64, 'a');
       f.write(f.latest(), "prev " + prev + "\ntop " + manifest_top_hash(prev, m.entries) + "\nts 1\n" +
                               text.substr(text.find("\nts 1\n") + 6));
     }},
    {"broken: predecessor not UTF-8", [](Fixture& f) {
       f.put("a");
       f.pass(), f.pass();
       auto first = f.manifests / manifest_file_name(1);
       // The latest stays sound, but its predecessor is no longer UTF-8, so that problem is
       // reported instead of a mismatch.
       f.write(first, f.read(first) + "\xfe");
     }},
    {"broken: reply without its manifest, and one number twice", [](Fixture& f) {
       f.put("a");
       f.pass();
       // Reply 7 has no manifest, and "1.manifest" shares number 1 with the existing manifest, so
       // both problems are joined into one error.
       f.write(f.manifests / "00000007.manifest.tsr", "reply");
       f.write(f.manifests / "1.manifest", f.read(f.latest()));
     }},
    {"broken: BROKEN chain followed", [](Fixture& f) {
       f.put("a");
       f.pass();
       // The pass over the garbage writes a manifest with the broken marker as prev, and the pass
       // under test must accept it as a link.
       f.write(f.latest(), "garbage");
       f.pass();
       f.put("b");
     }},
    {"error: dangling object link", [](Fixture& f) {
       f.put("a");
       f.pass();
       // A dangling link named like an object; both checks must fail with the same text.
       stdfs::create_symlink(f.archive / "gone", f.archive / "zz.m");
     }, kPosixOnly},
    {"error: object is a FIFO", [](Fixture& f) {
       f.put("a");
       // A FIFO named like an object; if mkfifo fails, the ASSERT is fatal and the loop stops.
       ASSERT_EQ(std::system(("mkfifo '" + (f.archive / "b.m").string() + "'").c_str()), 0);
     }, kPosixOnly},
    {"many folders and objects", [](Fixture& f) {
       // Written directly: flushing each through the store would take long.
       auto rel = [](int i) { return *object_rel_path(sha256_hex("record " + std::to_string(i))); };
       // 3000 objects are written straight to their store paths. Removing every 97th (0, 97, …,
       // 2910) takes 31, 100 are added, and record 5 is changed, since 5 is no multiple of 97.
       for (int i = 0; i < 3000; ++i) f.file(rel(i), "record " + std::to_string(i));
       f.pass();
       for (int i = 0; i < 3000; i += 97) stdfs::remove(f.archive / rel(i));
       for (int i = 3000; i < 3100; ++i) f.file(rel(i), "record " + std::to_string(i));
       f.file(*object_rel_path(sha256_hex("record 5")), "changed");
     }},
};

using Snapshot = std::map<std::string, std::string>;

// Maps each path relative to dir to its bytes, or "<folder>" for anything that is not a regular
// file, so the whole manifest folder, lock file included, can be compared.
Snapshot snapshot(const stdfs::path& dir) {
  Snapshot out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    std::string rel = stdfs::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file() ? fs::read_file(e.path().string()).value() : std::string("<folder>");
  }
  return out;
}

// Flattens a result into one string so a single EXPECT_EQ shows every differing field, or the
// error text.
std::string describe(const Result<ManifestReport>& r) {
  if (!r) return "error: " + r.error().text;
  return "top=" + r->top + " prev=" + r->prev + " seq=" + std::to_string(r->seq) + " files=" +
         std::to_string(r->files) + " added=" + std::to_string(r->added) + " removed=" + std::to_string(r->removed) +
         " changed=" + std::to_string(r->changed) + " chain_ok=" + (r->chain_ok ? "true" : "false") +
         " chain_error=" + r->chain_error;
}

TEST(ManifestReferenceTest, StreamingCheckMatchesTheInMemoryOneByteForByte) {
  const stdfs::path base =
      stdfs::temp_directory_path() / ("pellor-manifest-ref-" + std::to_string(std::random_device{}()));
  for (const Case& c : kCases) {
    if (os::kWindows && c.posix_only) continue;
    SCOPED_TRACE(c.name);
    stdfs::remove_all(base);
    Fixture f;
    f.archive = base / "archive";
    f.manifests = base / "manifests";
    stdfs::create_directories(f.archive);
    stdfs::create_directories(f.manifests);
    f.store.root = f.archive.string();
    c.setup(f);
    // A fatal failure in setup leaves the fixture half built, so the loop stops.
    if (::testing::Test::HasFatalFailure()) break;

    // Both run on the same paths, so reports that name files compare too.
    const stdfs::path saved = base / "saved";
    // The folder is copied before the streaming pass and restored before the reference pass, so
    // both start from the same files at the same paths.
    stdfs::copy(f.manifests, saved, stdfs::copy_options::recursive);
    // Both passes get the same ts, so the manifests they write can be identical byte for byte.
    auto streamed = write_integrity_manifest(f.archive.string(), f.manifests.string(), 1700001234);
    Snapshot after_stream = snapshot(f.manifests);
    stdfs::remove_all(f.manifests);
    stdfs::copy(saved, f.manifests, stdfs::copy_options::recursive);
    auto reference = reference_pass(f.archive.string(), f.manifests.string(), 1700001234);
    Snapshot after_reference = snapshot(f.manifests);

    EXPECT_EQ(describe(streamed), describe(reference));
    EXPECT_TRUE(after_stream == after_reference);
    // Lists each name from the streaming snapshot whose bytes differ; a name missing from the
    // reference snapshot compares as empty.
    if (after_stream != after_reference) {
      for (const auto& [name, bytes] : after_stream)
        if (after_reference[name] != bytes) ADD_FAILURE() << "differs: " << name;
    }
  }
  // Runs only when the loop ends, after every case or the first fatal failure in a setup.
  stdfs::remove_all(base);
}

}  // namespace
}  // namespace pellor
