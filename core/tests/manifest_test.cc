/*
 * Tests for the integrity pass, which hashes every object file in an archive, counts changes
 * against the latest manifest and writes a new numbered manifest chained to it. The ManifestTest
 * fixture gives each test a fresh temporary archive with an object store rooted in it, and its
 * pass() runs a real pass with a fixed ts. Other tests cover, one at a time, the parts the pass
 * relies on: file and reply naming, path escaping, lenient parsing, windowed reading of an
 * unsorted baseline, and the readability check. Failing writers are injected to show what a failed
 * or half-failed write leaves behind, and a threaded test checks that concurrent passes form one
 * chain.
 */
#include "manifest.h"

#include "platform/target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "core_testing.h"
#include "manifest_chain.h"
#include "manifest_diff.h"
#include "sha256.h"
#include "store.h"

namespace pellor {
namespace {

namespace stdfs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates parent folders, then overwrites or creates the file.
void spill(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class ManifestTest : public ::testing::Test {
 protected:
  // The manifest folder lies two levels down and is not created, so every pass must create nested
  // folders itself.
  void SetUp() override {
    base_ = stdfs::temp_directory_path() / ("pellor-manifest-" + std::to_string(std::random_device{}()));
    archive_ = base_ / "archive";
    manifests_ = base_ / "state" / "manifests";  // created by the pass itself
    stdfs::create_directories(archive_);
    store_.root = archive_.string();
  }
  void TearDown() override { stdfs::remove_all(base_); }

  // Stores a record and gives its object file's relative path.
  std::string put(std::string_view record) {
    return store_object(store_, sha256_hex(record), record).value().rel_path;
  }
  Result<ManifestReport> pass(std::uint64_t ts = 1700000000) {
    return write_integrity_manifest(archive_.string(), manifests_.string(), ts);
  }
  stdfs::path manifest(std::uint64_t seq) { return manifests_ / manifest_file_name(seq); }
  // Numbers in the order list_manifests gives them, duplicates kept.
  std::vector<std::uint64_t> numbers() {
    std::vector<std::uint64_t> out;
    for (const auto& [seq, path] : list_manifests(manifests_.string())) out.push_back(seq);
    return out;
  }

  stdfs::path base_, archive_, manifests_;
  ObjectStore store_;
};

TEST_F(ManifestTest, EmptyArchiveStartsTheChainAndTsIsOutsideIt) {
  auto first = pass(1700000000);
  ASSERT_TRUE(first) << first.error().text;
  // The top hashes the prev value with a newline and then the entry lines; with no entries that is
  // just "GENESIS\n".
  const std::string genesis_top = sha256_hex("GENESIS\n");
  EXPECT_EQ(slurp(manifest(1)), "prev GENESIS\ntop " + genesis_top + "\nts 1700000000\n");
  EXPECT_EQ(first->top, genesis_top);
  EXPECT_EQ(first->prev, "GENESIS");
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(first->files + first->added + first->changed + first->removed, 0u);
  EXPECT_TRUE(first->chain_ok);

  auto second = pass(1700000100);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 2u);
  EXPECT_EQ(second->prev, genesis_top);
  // Same entries but a different prev, so the tops differ.
  EXPECT_NE(second->top, first->top);
  EXPECT_EQ(second->added + second->changed + second->removed, 0u);
  EXPECT_TRUE(second->chain_ok);

  // The latest manifest deleted: the next pass chains to the one before and
  // takes the freed number; a different ts gives the same top.
  stdfs::remove(manifest(2));
  // Freed number 2 is reused, and with the same prev and entries the top matches the deleted one
  // despite the new ts.
  auto again = pass(1800000000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seq, 2u);
  EXPECT_EQ(again->prev, genesis_top);
  EXPECT_EQ(again->top, second->top);
  // Names are zero-padded only up to a width, so longer numbers are written in full.
  EXPECT_EQ(manifest_file_name(123456789), "123456789.manifest");
}

TEST_F(ManifestTest, EntriesAreSortedHashesOfStoredBytesAndChangesAreCounted) {
  std::string a = put("record a"), b = put("record b"), c = put("record c");
  auto first = pass();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->files, 3u);
  EXPECT_EQ(first->added, 3u);

  std::vector<ManifestEntry> expected;
  // Plain storage keeps the record bytes as given, so hashing the records gives the entry hashes.
  for (const auto& [rel, bytes] : {std::pair{a, "record a"}, {b, "record b"}, {c, "record c"}})
    expected.push_back({rel, sha256_hex(bytes)});
  std::sort(expected.begin(), expected.end(),
            [](const auto& x, const auto& y) { return x.rel_path < y.rel_path; });
  std::string lines;
  for (const auto& e : expected) lines += e.hash + " " + e.rel_path + "\n";
  EXPECT_EQ(first->top, sha256_hex("GENESIS\n" + lines));
  EXPECT_EQ(slurp(manifest(1)), "prev GENESIS\ntop " + first->top + "\nts 1700000000\n" + lines);

  // Tampered, deleted, and placed by hand (any depth, the root included).
  spill(archive_ / a, "tampered");
  stdfs::remove(archive_ / b);
  spill(archive_ / "loose.m", "by hand");
  spill(archive_ / "x" / "y" / "z" / "deep.m", "deeper");
  spill(archive_ / "x" / "ignored.m.tmp", "half");
  auto second = pass();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->files, 4u);
  EXPECT_EQ(second->changed, 1u);
  EXPECT_EQ(second->removed, 1u);
  EXPECT_EQ(second->added, 2u);
  EXPECT_EQ(second->prev, first->top);
  EXPECT_NE(slurp(manifest(2)).find(sha256_hex("deeper") + " x/y/z/deep.m\n"), std::string::npos);
}

// What the next pass makes of a latest manifest edited or broken by hand: any
// latest manifest that is no sound link breaks the chain, and the next
// manifest follows it with prev BROKEN, never GENESIS.
TEST_F(ManifestTest, HandEditedLatestManifest) {
  // error is the text that follows the manifest's path; an empty error means the edited file is
  // still a sound link.
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> edit;  // old text -> new text
    const char* error;                                     // after the path; "" when the chain holds
    std::uint64_t added, changed, removed;
  } cases[] = {
      {"top line lost",
       [](const std::string& t) {
         auto at = t.find("top ");
         // Removing the line leaves the top empty, which is no 64-character hex.
         return t.substr(0, at) + t.substr(t.find('\n', at) + 1);
       },
       " has no valid top line", 0, 0, 0},
      {"top emptied",
       [](const std::string& t) {
         auto at = t.find("top ");
         // Two spaces leave an empty value after trimming.
         return t.substr(0, at) + "top  \n" + t.substr(t.find('\n', at) + 1);
       },
       " has no valid top line", 0, 0, 0},
      {"entry hash changed",
       [](const std::string& t) {
         std::string s = t;
         // Toggles the first character of the first entry's hash; entries still parse, so the
         // baseline shows one changed file.
         auto at = s.find("\n", s.find("ts ")) + 1;
         s[at] = s[at] == '0' ? '1' : '0';
         return s;
       },
       " top does not match its content", 0, 1, 0},
      {"entries reordered",
       [](const std::string& t) {
         auto at = t.find("\n", t.find("ts ")) + 1;
         auto second = t.find("\n", at) + 1;
         // Swaps the first two entry lines: the same set of entries, so nothing is counted, but
         // the recomputed top differs.
         return t.substr(0, at) + t.substr(second) + t.substr(at, second - at);
       },
       " top does not match its content", 0, 0, 0},
      {"CR LF line ends", [](const std::string& t) {
         std::string s;
         for (char ch : t) {
           // CR before every LF; parsing trims it, so the top still matches and the chain holds.
           if (ch == '\n') s += '\r';
           s += ch;
         }
         return s;
       },
       "", 0, 0, 0},
      {"not UTF-8", [](const std::string& t) { return t + "\xFF\n"; }, " is not UTF-8 text", 2, 0, 0},
      {"cut at a line end", [](const std::string& t) { return t.substr(0, t.rfind('\n', t.size() - 2) + 1); },
       " top does not match its content", 1, 0, 0},
      {"cut inside a line", [](const std::string& t) { return t.substr(0, t.size() - 5); }, " is cut short", 1, 0, 1},
      {"emptied", [](const std::string&) { return std::string(); }, " is empty", 2, 0, 0},
      {"prev edited", [](const std::string& t) { return "prev " + std::string(64, 'e') + t.substr(t.find('\n')); },
       " top does not match its content", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts over with the same two records.
    stdfs::remove_all(archive_);
    stdfs::remove_all(manifests_);
    put("one");
    put("two");
    auto first = pass();
    ASSERT_TRUE(first);
    // Only manifest 1 exists, so there is no predecessor to fall back on for a baseline.
    spill(manifest(1), c.edit(slurp(manifest(1))));
    auto next = pass();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, 2u);
    bool holds = std::string(c.error).empty();
    EXPECT_EQ(next->prev, holds ? first->top : std::string(kBrokenChain));
    EXPECT_EQ(next->chain_ok, holds);
    // Exactly one problem is expected, so the error is the path plus the case's suffix.
    EXPECT_EQ(next->chain_error, holds ? std::string() : manifest(1).string() + c.error);
    // Without a usable baseline both files count as added (2). A cut at a line end loses one entry
    // (1 added), and a cut inside a line leaves a truncated path, which counts as removed while
    // the real one counts as added.
    EXPECT_EQ(next->added, c.added);
    EXPECT_EQ(next->changed, c.changed);
    EXPECT_EQ(next->removed, c.removed);
    // The manifest that reported the break is a sound link: the next pass is quiet.
    auto after = pass();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->chain_ok) << after->chain_error;
    EXPECT_EQ(after->prev, next->top);
    EXPECT_EQ(after->added + after->changed + after->removed, 0u);
  }
}

TEST_F(ManifestTest, ListingTakesNumberedManifestsOnly) {
  for (const char* name : {"00000001.manifest", "00000002.manifest", "00000005.manifest",
                           "7.manifest", "00000007.manifest", "+3.manifest", "x.manifest",
                           "-3.manifest", "3.manifest.tmp", "3.manifest.tsr", "3.MANIFEST",
                           ".manifest", "+.manifest", "7a.manifest", "++4.manifest",
                           "18446744073709551616.manifest", "notes.txt"})
    spill(manifests_ / name, "prev GENESIS\n");
  // The folder is left out of the listing but still reported in the chain error.
  stdfs::create_directories(manifests_ / "00000006.manifest");  // a folder is no manifest
  // Leading zeros are accepted, so "7.manifest" and "00000007.manifest" both give 7; signs other
  // than those shown, letters, wrong case, suffixes and a number past 64 bits are not listed.
  EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{1, 2, 3, 5, 7, 7}));

  auto next = pass();
  ASSERT_TRUE(next) << next.error().text;
  // The next number follows the highest listed, 7.
  EXPECT_EQ(next->seq, 8u);
  EXPECT_TRUE(stdfs::exists(manifests_ / "00000008.manifest"));
  EXPECT_NE(next->chain_error.find("00000006.manifest: not a regular file"), std::string::npos) << next->chain_error;

  // A planted last number neither uses up the numbers nor stops the checks:
  // the chain is reported broken and the next number is taken, nothing replaced.
  spill(manifests_ / "18446744073709551615.manifest", "");
  spill(manifests_ / "999999999999999.manifest.tsr", "");
  auto before = std::distance(stdfs::directory_iterator(manifests_), {});
  auto planted = pass();
  ASSERT_TRUE(planted) << planted.error().text;
  EXPECT_EQ(planted->seq, 9u);
  EXPECT_FALSE(planted->chain_ok);
  EXPECT_NE(planted->chain_error.find("18446744073709551615.manifest: bears an implausible number"), std::string::npos)
      << planted->chain_error;
  EXPECT_EQ(std::distance(stdfs::directory_iterator(manifests_), {}), before + 1);
  EXPECT_EQ(stdfs::file_size(manifests_ / "18446744073709551615.manifest"), 0u);
}

TEST_F(ManifestTest, FurtherRepliesOfAManifestAreListedUnderItsNumber) {
  // Reply 1 has no index in its name, and each later reply inserts its index before ".tsr".
  EXPECT_EQ(reply_file_name("00000004.manifest", 1), "00000004.manifest.tsr");
  EXPECT_EQ(reply_file_name("00000004.manifest", 2), "00000004.manifest.2.tsr");
  for (const char* name : {"4.manifest.tsr", "4.manifest.2.tsr", "4.manifest.13.tsr", "4.manifest.x.tsr",
                           "4.manifest.2.tsr.tmp", "4.manifest..tsr", "4.manifest.-2.tsr"})
    spill(manifests_ / name, "reply");
  auto folder = scan_manifest_folder(manifests_.string());
  ASSERT_TRUE(folder);
  std::vector<std::string> names;
  for (const auto& [seq, path] : folder->replies) {
    EXPECT_EQ(seq, 4u) << path;
    names.push_back(stdfs::path(path).filename().string());
  }
  std::sort(names.begin(), names.end());
  // Only well-formed reply names are listed; the other names are neither replies nor strays.
  EXPECT_EQ(names, (std::vector<std::string>{"4.manifest.13.tsr", "4.manifest.2.tsr", "4.manifest.tsr"}));
  // A pass's own further replies are no planted entries.
  EXPECT_TRUE(folder->strays.empty()) << folder->strays.front().text;
}

TEST_F(ManifestTest, UnreadableObjectFailsThePassAndWritesNothing) {
  // The unreadable object here is a dangling symbolic link.
  if (os::kWindows) GTEST_SKIP() << "symbolic links: Windows gives them only with a privilege, Wine not at all";
  put("fine");
  ASSERT_TRUE(pass());
  stdfs::create_directories(archive_ / "ab" / "cd");
  stdfs::create_symlink(archive_ / "gone", archive_ / "ab" / "cd" / "broken.m");
  auto failed = pass();
  ASSERT_FALSE(failed);
  // The error names the object's full path, and no manifest or temporary file is left behind.
  EXPECT_EQ(failed.error().text, (archive_ / "ab" / "cd" / "broken.m").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{1}));
  EXPECT_FALSE(stdfs::exists(manifest(2).string() + ".tmp"));
}

// A writer that fails before writing anything, injected in place of the real one.
Status refuse_write(const std::string&, const std::string&, std::string_view) {
  return fail(ErrorKind::Other, "Input/output error (os error 5)");
}

TEST_F(ManifestTest, FailedWriteUsesUpNoNumber) {
  put("one");
  auto failed = write_integrity_manifest(archive_.string(), manifests_.string(), 1, refuse_write);
  ASSERT_FALSE(failed);
  // The writer's error is prefixed with "write " and the target path, and number 1 stays free for
  // the next pass.
  EXPECT_EQ(failed.error().text, "write " + fs::join_path(manifests_.string(), "00000001.manifest") +
                                     ": Input/output error (os error 5)");
  EXPECT_TRUE(numbers().empty());
  auto next = pass();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 1u);
  EXPECT_EQ(next->prev, "GENESIS");
}

// The manifest is in place and only its folder's flush failed.
Status write_then_fail_folder_flush(const std::string& path, const std::string&, std::string_view data) {
  // Writes the file, then fails as if only the folder flush had failed.
  if (auto s = fs::write_file(path, data); !s) return s;
  return fail(ErrorKind::Other, "Input/output error (os error 5)");
}

TEST_F(ManifestTest, AManifestInPlaceWhoseFolderFlushFailedIsSaidWritten) {
  put("one");
  auto failed = write_integrity_manifest(archive_.string(), manifests_.string(), 1, write_then_fail_folder_flush);
  ASSERT_FALSE(failed);
  // The error says the manifest exists, and the next pass chains to it as number 2 with nothing
  // added.
  EXPECT_EQ(failed.error().text, "manifest #1 written, its folder could not be flushed: Input/output error (os error 5)");
  // The next pass chains to it.
  auto next = pass();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 2u);
  EXPECT_TRUE(next->chain_ok) << next->chain_error;
  EXPECT_EQ(next->added, 0u);
}

// One line per entry and one text per name: nothing is translated, and what
// would split, trim or merge a line is escaped.
TEST(ManifestPathTest, NamesAreKeptByteForByteOrEscaped) {
  // Each pair is a raw name and its manifest text: newline, CR, tab, space, '%' and 0x7F become
  // %XX with uppercase hex, invalid bytes are escaped too, '\\' stays, and some valid multi-byte
  // sequences are kept while others are escaped byte by byte.
  const std::pair<std::string, std::string> cases[] = {
      {"ab/cd/abcd.m", "ab/cd/abcd.m"},
      {"ab/cd\\abcd.m", "ab/cd\\abcd.m"},
      {"ab/x\ny.m", "ab/x%0Ay.m"},
      {"ab/x\r\ty.m", "ab/x%0D%09y.m"},
      {" ab/x y.m", "%20ab/x%20y.m"},
      {"100%.m", "100%25.m"},
      {"ab/\xFE.m", "ab/%FE.m"},
      {"ab/\xFF.m", "ab/%FF.m"},
      {"ab/\xEF\xBF\xBD.m", "ab/\xEF\xBF\xBD.m"},
      {"ab/\xC3\xA9\xE2\x80\x83.m", "ab/\xC3\xA9%E2%80%83.m"},
      {"ab/\x7F.m", "ab/%7F.m"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(manifest_rel_path(name), text) << name;
}

TEST(ManifestParseTest, LinesAreReadLeniently) {
  // Expected parsing: keywords match only in lowercase, values are trimmed, a later prev replaces
  // an earlier one, and ts lines are skipped. Any other line with a space becomes an entry, split
  // at its first run of spaces with inner spaces kept and trailing ones trimmed. A line without a
  // space, such as a bare "top", adds nothing, and a last line without a newline still counts.
  struct Case {
    const char* text;
    const char* prev;
    const char* top;
    std::vector<std::pair<std::string, std::string>> entries;  // hash, rel_path
  } cases[] = {
      {"prev A\ntop B\nts 5\nh1 ab/cd/x.m\n", "A", "B", {{"h1", "ab/cd/x.m"}}},
      {"ts anything at all\nno-blank-here\n x y\n", "", "", {{"", "x y"}}},
      {"prev  A \r\ntop \xE2\x80\x83" "B\r\nprev C\n", "C", "B", {}},
      {"Prev A\nTOP B\nh  spaced  path \nlast line", "", "", {{"Prev", "A"}, {"TOP", "B"}, {"h", "spaced  path"}, {"last", "line"}}},
      {"top", "", "", {}},
      {"", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Manifest m = parse_manifest(c.text);
    EXPECT_EQ(m.prev, c.prev);
    EXPECT_EQ(m.top, c.top);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : m.entries) got.emplace_back(e.hash, e.rel_path);
    EXPECT_EQ(got, c.entries);
  }
}

// An unsorted baseline (only a tampered one) is read window by window: the groups
// come in path order with the first line's hash, however small the window.
TEST_F(ManifestTest, UnsortedBaselineGivesTheSortedGroupsWindowByWindow) {
  using Groups = std::vector<std::tuple<std::string, std::string, bool>>;  // path, hash, twice
  // Paths appear out of order and a.m and b.m repeat; each group keeps its path's first hash, and
  // twice marks the repeat.
  const std::string text = "prev GENESIS\ntop 00\nh5 e.m\nh1 a.m\nh4 d.m\nh2 b.m\nh1x a.m\nh3 c.m\nh6 f.m\n"
                           "h2y b.m\nh2z b.m\n";
  const Groups expected = {{"a.m", "h1", true}, {"b.m", "h2", true}, {"c.m", "h3", false},
                           {"d.m", "h4", false}, {"e.m", "h5", false}, {"f.m", "h6", false}};
  const std::string path = (base_ / "unsorted.manifest").string();
  spill(path, text);
  ManifestScan scan = scan_manifest_file(path, false);
  ASSERT_FALSE(scan.sorted);
  // Windows from one line up to more than all nine entries must give the same groups.
  for (std::size_t window : {1u, 2u, 5u, 6u, 100u}) {
    SCOPED_TRACE(window);
    auto groups = BaselineGroups::open(path, scan, window);
    ASSERT_TRUE(groups) << groups.error().text;
    Groups got;
    for (;;) {
      auto g = groups->next();
      ASSERT_TRUE(g) << g.error().text;
      if (!*g) break;
      got.emplace_back((*g)->path, (*g)->hash, (*g)->twice);
    }
    EXPECT_EQ(got, expected);
  }
  // A file that changes between two windows is no baseline.
  auto groups = BaselineGroups::open(path, scan, 2);
  ASSERT_TRUE(groups);
  ASSERT_TRUE(groups->next());
  ASSERT_TRUE(groups->next());
  // Rewriting the file after two groups makes the third call fail instead of mixing two contents.
  spill(path, text + "h7 g.m\n");
  auto changed = groups->next();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text, path + " changed during the check");
}

TEST_F(ManifestTest, ReadableLatestManifestIsJudgedAsLoadingIt) {
  // Before any pass the folder does not exist, so nothing is readable.
  EXPECT_FALSE(latest_manifest_readable(manifests_.string()));
  put("one");
  ASSERT_TRUE(pass());
  const std::string text = slurp(manifest(1));
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"as written", [&] { spill(manifest(1), text); }},
      {"not UTF-8 on its last line", [&] { spill(manifest(1), text + "\xFF"); }},
      {"not UTF-8 on its first line", [&] { spill(manifest(1), "\xC3(" + text); }},
      {"empty", [&] { spill(manifest(1), ""); }},
      {"a folder", [&] { stdfs::remove(manifest(1)), stdfs::create_directory(manifest(1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // For every variant the quick check must agree with actually loading the latest manifest.
    EXPECT_EQ(latest_manifest_readable(manifests_.string()), load_latest_manifest(manifests_.string()).has_value());
  }
  // After the last variant manifest 1 is a folder, so nothing is readable.
  EXPECT_FALSE(latest_manifest_readable(manifests_.string()));
}

// Passes from several threads at once must form one chain without gaps:
// every number once, every prev the top of the manifest before it.
TEST_F(ManifestTest, ConcurrentPassesLeaveAGapFreeChain) {
  put("one");
  put("two");
  // 4 threads × 6 passes must yield manifests 1 to 24, each with prev equal to the top before it.
  constexpr int kThreads = 4, kPasses = 6;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPasses; ++i)
        if (!pass(static_cast<std::uint64_t>(t * 100 + i))) ++failures[t];
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

  auto listed = list_manifests(manifests_.string());
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kThreads * kPasses));
  std::string expected_prev = "GENESIS";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    ASSERT_EQ(listed[i].first, i + 1);
    Manifest m = parse_manifest(slurp(listed[i].second));
    EXPECT_EQ(m.prev, expected_prev) << "manifest " << i + 1;
    EXPECT_EQ(m.top, manifest_top_hash(m.prev, m.entries));
    EXPECT_EQ(m.entries.size(), 2u);
    expected_prev = m.top;
  }
}

}  // namespace
}  // namespace pellor
