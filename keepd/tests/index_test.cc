/*
 * Tests the full-text tokenizer, the tab-separated catalog and full-text line formats, the catalog
 * reader, the append that trims a cut tail, opening the index folder, and rebuilding and catching
 * up the index from an object store. A catalog line holds digest, capture time, size, sender,
 * recipients, subject, date, message id, case id and retention class, while a full-text line pairs
 * a digest with its tokens. RebuildTest gives each test a fresh temporary folder with the index
 * under index and the store under archive. Rebuild writes one line pair per object in digest order
 * and keeps a list of objects failing their digest; catch-up chooses between leaving the index
 * alone, appending and rebuilding.
 */
#include "index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cipher.h"
#include "cli_output.h"
#include "platform/fs.h"
#include "sha256.h"
#include "store.h"
#include "temp_folder.h"
#include "platform/target.h"
#include "platform/os.h"

namespace pellor::keepd {
namespace {

using testing::TempFolder;

// Tokens are runs of ASCII letters and digits, lower-cased and kept once in order of first
// appearance; one-character runs are dropped, so "a b c" gives nothing and "e-mail" gives only
// "mail".
TEST(TokenizeTest, AsciiRunsLowerCasedDistinctInFirstOrder) {
  // Runs are cut to 48 characters, and a cut run equal to an existing token is not added again.
  const std::string run60(60, 'x');
  const std::string run48(48, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"Hello, hello HELLO world 42", {"hello", "world", "42"}},
      {"a b c", {}},
      {"", {}},
      {"e-mail", {"mail"}},
      {"\xc3\xbc" "ber", {"ber"}},           // ü is a separator
      {"ab\xff" "cd\xc3(ef", {"ab", "cd", "ef"}},  // invalid bytes separate
      {run60, {run48}},
      {run60 + " " + run48 + "y", {run48}},  // the cut run equals the 48-character one
      {"x@y.example_org=Z9 ok", {"example", "org", "z9", "ok"}},
      {"tab\there\r\nend", {"tab", "here", "end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_fulltext(c.text), c.tokens) << c.text;
}

TEST(TokenizeTest, StopsAtFourThousandDistinctTokens) {
  std::string text;
  std::vector<std::string> first;
  for (int i = 0; i < 5000; ++i) {
    std::string word = "w" + std::to_string(i);
    // Odd i add another w1, which is already counted, so the limit falls on the first 4000
    // distinct words, w0 to w3999.
    text += word + " " + (i % 2 ? "w1 " : "");  // repeats do not count
    if (i < 4000) first.push_back(word);
  }
  EXPECT_EQ(tokenize_fulltext(text), first);
}

TEST(IndexLineTest, CatalogAndFullTextLines) {
  MessageMeta meta;
  meta.from = "alice@example.org";
  meta.to = {"bob@example.org", "carol@example.org"};
  // The subject holds a TAB, a CR and an LF, each of which becomes one space, next to a backslash,
  // quotes and a two-byte UTF-8 character that pass unchanged.
  meta.subject = "a\tb\r\nc \\ \"q\" \xc3\xa4";
  meta.date = "Mon, 2 Mar 2026 10:00:00 +0000";
  meta.message_id = "<m1@x>";
  meta.retention = "buch";
  meta.captured = 1772445600;
  meta.size = 321;
  // Ten fields: digest, capture time, size, from, recipients joined by commas, subject, date,
  // message id, an empty case id and retention, then an LF.
  EXPECT_EQ(format_catalog_line("d1", meta),
            "d1\t1772445600\t321\talice@example.org\tbob@example.org,carol@example.org\ta b  c \\ \"q\" \xc3\xa4\t"
            "Mon, 2 Mar 2026 10:00:00 +0000\t<m1@x>\t\tbuch\n");
  // An empty MessageMeta still gives all ten fields, with 0 for the time and the size.
  EXPECT_EQ(format_catalog_line("d2", MessageMeta{}), "d2\t0\t0\t\t\t\t\t\t\t\n");
  EXPECT_EQ(sanitize_tsv_field("\t\n\r x"), "    x");
  // A full-text line is the digest, a TAB, then the tokens joined by single spaces; with no tokens
  // the field stays empty.
  EXPECT_EQ(format_fulltext_line("d1", {"hello", "world"}), "d1\thello world\n");
  EXPECT_EQ(format_fulltext_line("d1", {}), "d1\t\n");
}

TEST(CatalogReaderTest, LinesAndCaptureTimes) {
  TempFolder tmp;
  std::string path = tmp / "catalog.tsv";
  // Line by line: a leading plus is read as a number; a line with eight fields and an empty line
  // are dropped; fields after the tenth are ignored; a trailing blank, a minus sign or a value
  // past 64 bits makes the capture time 0; the CR of a CR LF is stripped; the largest 64-bit value
  // is kept; the last line needs no LF.
  ASSERT_TRUE(fs::write_file(path, "nine\t+17\t1\tf\tt\ts\td\tm\tc\n"
                                    "eight\t1\t1\tf\tt\ts\td\tm\n"
                                    "\n"
                                    "eleven\t17 \t1\tf\tt\ts\td\tm\tc\tbrief\textra\n"
                                    "crlf\t-1\t1\tf\tt\ts\td\tm\tc\tbuch\r\n"
                                    "big\t18446744073709551616\t1\t\t\t\t\t\t\t\n"
                                    "max\t18446744073709551615\t1\t\t\t\t\t\t\t\n"
                                    "nine\t\t1\t\t\t\t\t\t\tlast-without-lf"));
  auto records = load_catalog(path);
  ASSERT_TRUE(records) << records.error().text;
  // Retention is the tenth field, empty when a line has only nine.
  struct Want {
    std::string digest, retention;
    std::uint64_t captured;
  } want[] = {{"nine", "", 17},       {"eleven", "brief", 0}, {"crlf", "buch", 0},
              {"big", "", 0},         {"max", "", UINT64_MAX}, {"nine", "last-without-lf", 0}};
  ASSERT_EQ(records->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*records)[i].digest, want[i].digest) << i;
    EXPECT_EQ((*records)[i].retention, want[i].retention) << i;
    EXPECT_EQ((*records)[i].captured, want[i].captured) << i;
  }
  const CatalogRecord& r = (*records)[0];
  // The fourth, fifth, sixth, eighth and ninth fields are from, to, subject, message id and case
  // id.
  EXPECT_EQ(r.from + "|" + r.to + "|" + r.subject + "|" + r.message_id + "|" + r.case_id, "f|t|s|m|c");
  // The entry count matches the six records kept, not the number of lines.
  EXPECT_EQ(count_catalog_entries(path), 6u);

  // Retention records come in the same order and carry the retention and the capture time.
  auto retention = load_retention_records(path);
  ASSERT_TRUE(retention);
  ASSERT_EQ(retention->size(), 6u);
  EXPECT_EQ((*retention)[1].digest, "eleven");
  EXPECT_EQ((*retention)[1].retention, "brief");
  EXPECT_EQ((*retention)[4].captured, UINT64_MAX);
}

// Field ends are looked for many bytes at a time: fields and lines of every length
// around those steps, with a TAB or LF as the first byte after each.
TEST(CatalogReaderTest, FieldsOfEveryLength) {
  TempFolder tmp;
  std::string path = tmp / "catalog.tsv";
  std::string text;
  // n runs from 0 to 39, so the first line has an empty digest that still yields a record; the
  // recipients shrink as the other fields grow, each subject starts with a two-byte character, and
  // only odd n add a retention field.
  for (size_t n = 0; n < 40; ++n)
    text += std::string(n, 'd') + "\t" + std::to_string(n) + "\t1\t" + std::string(n, 'f') + "\t" +
            std::string(39 - n, 't') + "\t\xC3\xA4" + std::string(n, 's') + "\td\tm\t" + std::string(n % 17, 'c') +
            (n % 2 ? "\t" + std::string(n, 'r') : "") + "\n";
  ASSERT_TRUE(fs::write_file(path, text));
  auto records = load_catalog(path);
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->size(), 40u);
  for (size_t n = 0; n < 40; ++n) {
    const CatalogRecord& r = (*records)[n];
    EXPECT_EQ(r.digest, std::string(n, 'd')) << n;
    EXPECT_EQ(r.captured, n) << n;
    EXPECT_EQ(r.from, std::string(n, 'f')) << n;
    EXPECT_EQ(r.to, std::string(39 - n, 't')) << n;
    EXPECT_EQ(r.subject, "\xC3\xA4" + std::string(n, 's')) << n;
    EXPECT_EQ(r.message_id, "m") << n;
    EXPECT_EQ(r.case_id, std::string(n % 17, 'c')) << n;
    EXPECT_EQ(r.retention, n % 2 ? std::string(n, 'r') : "") << n;
  }
}

TEST(CatalogReaderTest, MissingIsEmptyAndInvalidUtf8Fails) {
  TempFolder tmp;
  // A missing catalog reads as empty, without an error.
  EXPECT_EQ(load_catalog(tmp / "none/catalog.tsv").value().size(), 0u);
  EXPECT_EQ(count_catalog_entries(tmp / "none/catalog.tsv"), 0u);

  std::string bad = tmp / "catalog.tsv";
  ASSERT_TRUE(fs::write_file(bad, "d\t1\t1\t\xff\t\t\t\t\t\t\n"));
  auto r = load_catalog(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, bad + ": stream did not contain valid UTF-8");
  // On invalid UTF-8 the entry count falls back to 0, while count_catalog_records and
  // load_retention_records report the same error as load_catalog.
  EXPECT_EQ(count_catalog_entries(bad), 0u);
  EXPECT_EQ(count_catalog_records(bad).error().text, bad + ": stream did not contain valid UTF-8");
  EXPECT_EQ(load_retention_records(bad).error().text, bad + ": stream did not contain valid UTF-8");
}

// The reader takes the file in pieces of about a megabyte: lines that straddle a
// piece, a line longer than a piece and a CR LF split between two reads must all
// come out as from a whole-file read.
TEST(CatalogReaderTest, LinesAcrossReadPieces) {
  TempFolder tmp;
  std::string path = tmp / "catalog.tsv";
  // A 3 MiB subject makes one line longer than a read piece.
  const std::string long_subject(3 << 20, 's');
  std::string text;
  struct Want {
    std::string digest, retention;
    std::uint64_t captured;
    size_t subject_size;
  };
  std::vector<Want> want;
  for (int i = 0; i < 40000; ++i) {
    std::string digest = "r" + std::to_string(i);
    // Every third line ends in CR LF, whose CR must not reach the retention field.
    bool crlf = i % 3 == 0;
    std::string subject = i == 20000 ? long_subject : "Rechnung für März " + std::to_string(i);
    text += digest + "\t" + std::to_string(i) + "\t1\tf\tt\t" + subject + "\td\tm\tc\tkeep" + (crlf ? "\r\n" : "\n");
    // Short lines are dropped and add nothing to want.
    if (i % 1000 == 999) text += "short\tline\n";
    want.push_back({digest, "keep", static_cast<std::uint64_t>(i), subject.size()});
  }
  // The last line ends in a lone CR with no LF, which stays in its retention field.
  text += "last\t7\t1\tf\tt\ts\td\tm\tc\tno-lf\r";
  want.push_back({"last", "no-lf\r", 7, 1});
  ASSERT_TRUE(fs::write_file(path, text));

  auto records = load_catalog(path);
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const CatalogRecord& r = (*records)[i];
    ASSERT_EQ(r.digest, want[i].digest) << i;
    ASSERT_EQ(r.retention, want[i].retention) << i;
    ASSERT_EQ(r.captured, want[i].captured) << i;
    ASSERT_EQ(r.subject.size(), want[i].subject_size) << i;
  }

  // One bad byte far behind the first piece still fails the whole read.
  text.insert(text.size() - 3, "\xc3");
  ASSERT_TRUE(fs::write_file(path, text));
  auto bad = load_catalog(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, path + ": stream did not contain valid UTF-8");
}

TEST(AppendIndexLinesTest, LineCutByAKilledWriterIsDroppedFirst) {
  TempFolder tmp;
  IndexFiles index{tmp / "catalog.tsv", tmp / "fulltext.tsv"};
  std::string long_tail(70000, 'x');  // longer than one read-back block
  struct Case {
    std::string before;  // what a killed writer left in both files
    std::string after;   // both files after one append of "new\t..."
  } cases[] = {
      {"", "new\tline\n"},
      {"a\told\n", "a\told\nnew\tline\n"},
      {"a\told\nb\tGr\xc3", "a\told\nnew\tline\n"},  // cut inside a character
      {"b\tcut", "new\tline\n"},
      {"a\told\n" + long_tail, "a\told\nnew\tline\n"},
  };
  // Each case starts with both files holding the same text, so the one append must trim both
  // alike.
  for (const Case& c : cases) {
    for (const std::string& path : {index.catalog, index.fulltext}) {
      (void)fs::remove_file(path);
      if (!c.before.empty()) {
        ASSERT_TRUE(fs::append_file(path, c.before));
      }
    }
    // The append drops any tail after the last LF, even one cut inside a character or longer than
    // a read-back block, before adding the new line; a file without any LF is emptied.
    ASSERT_TRUE(append_index_lines(index, "new\tline\n", "new\tline\n"));
    EXPECT_EQ(fs::read_file(index.catalog).value(), c.after) << c.before.substr(0, 20);
    EXPECT_EQ(fs::read_file(index.fulltext).value(), c.after) << c.before.substr(0, 20);
  }
}

TEST(OpenIndexTest, CreatesTheFolderOrWarnsAndKeepsItsPaths) {
  TempFolder tmp;
  Console console = Console::capture();
  IndexFiles index = open_index(tmp / "a/b/index", console);
  EXPECT_TRUE(fs::is_dir(tmp / "a/b/index"));
  EXPECT_EQ(index.catalog, fs::join_path(tmp / "a/b/index", "catalog.tsv"));
  EXPECT_EQ(index.fulltext, fs::join_path(tmp / "a/b/index", "fulltext.tsv"));
  // Opening creates the folder but neither file.
  EXPECT_FALSE(fs::exists(index.catalog));
  EXPECT_EQ(console.captured_err(), "");

  ASSERT_TRUE(fs::write_file(tmp / "file", "x"));
  // No fallback to the current folder: lines there would be found by no search.
  IndexFiles unusable = open_index(tmp / "file/index", console);
  EXPECT_EQ(unusable.catalog, fs::join_path(tmp / "file/index", "catalog.tsv"));
  EXPECT_EQ(unusable.fulltext, fs::join_path(tmp / "file/index", "fulltext.tsv"));
  EXPECT_FALSE(fs::exists("./catalog.tsv"));
  // The expected message is the OS error text for a path that exists, taken from os_error on
  // Windows and spelled out elsewhere.
  const std::string exists = os::kWindows ? os::os_error(183).text : "File exists (os error 17)";
  EXPECT_EQ(console.captured_err(), "warning: cannot open index at " + (tmp / "file/index") + ": " + exists + "\n");
}

// A catalog line of a digest made of one repeated character, with nothing else known.
std::string dg_line(const char* c) { return std::string(64, c[0]) + std::string(9, '\t') + "\n"; }

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Console console = Console::capture();
    index_ = open_index(tmp_ / "index", console);
    store_.root = tmp_ / "archive";
  }

  // Stores the record under its SHA-256 hex digest and returns the digest; a failed store fails
  // the test but still returns.
  std::string put(const std::string& record) {
    std::string digest = sha256_hex(record);
    EXPECT_TRUE(store_object(store_, digest, record));
    return digest;
  }

  TempFolder tmp_;
  IndexFiles index_;
  ObjectStore store_;
};

TEST_F(RebuildTest, EmptyArchiveGivesEmptyFiles) {
  // A stale line with no object behind it must be gone: the rebuild returns the number of objects,
  // 0 here, and leaves both files empty.
  ASSERT_TRUE(fs::write_file(index_.catalog, "stale\t1\t1\t\t\t\t\t\t\t\n"));
  EXPECT_EQ(rebuild_index(index_, store_).value(), 0u);
  EXPECT_EQ(fs::read_file(index_.catalog).value(), "");
  EXPECT_EQ(fs::read_file(index_.fulltext).value(), "");
}

TEST_F(RebuildTest, WritesOneLinePairPerObjectInDigestOrder) {
  // With a cipher set on the store, the rebuild must still read the records back and write their
  // metadata in plain text, as the check on the capture time shows.
  unsigned char raw[kArchiveKeySize] = {7};
  store_.cipher = std::make_unique<ArchiveCipher>(ArchiveKey(raw));
  std::vector<std::string> records = {
      "X-Journal-Envelope-From: a@x\r\nX-Journal-Envelope-To: b@x, c@x\r\nX-Journal-Captured: 10\r\n"
      "Subject: First\r\n\r\nHello world\r\n",
      "X-Journal-Captured: 20\r\nSubject: Second\r\n\r\nbody\r\n",
      "x",
  };
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& r : records) expected.push_back({put(r), r});
  // Sorted by digest, the order in which the rebuild writes its lines.
  std::sort(expected.begin(), expected.end());

  std::string catalog, fulltext;
  for (const auto& [digest, record] : expected) {
    catalog += format_catalog_line(digest, parse_message_meta(record));
    fulltext += format_fulltext_line(digest, tokenize_fulltext(record));
  }
  EXPECT_EQ(rebuild_index(index_, store_).value(), 3u);
  EXPECT_EQ(fs::read_file(index_.catalog).value(), catalog);
  EXPECT_EQ(fs::read_file(index_.fulltext).value(), fulltext);
  EXPECT_NE(catalog.find("\t10\t"), std::string::npos);  // plain metadata despite encryption
  // No catalog.tsv.tmp remains after a successful rebuild.
  EXPECT_FALSE(fs::exists(index_.catalog + ".tmp"));
}

TEST_F(RebuildTest, ObjectNotHoldingItsNamedRecordIsReportedAndStaysFindable) {
  const std::string good = put("X-Journal-Captured: 10\r\n\r\nkept");
  const std::string swapped = put("X-Journal-Captured: 20\r\n\r\nreplaced");
  // Overwrites the object with another record, so its content no longer hashes to its name.
  std::string swapped_path = object_path(store_.root, swapped).value();
  ASSERT_TRUE(fs::write_file(swapped_path, "X-Journal-Captured: 30\r\n\r\nother record"));
  // A temporary file in the staging folder is no object.
  ASSERT_TRUE(fs::create_dirs(store_.root + "/.staging"));
  ASSERT_TRUE(fs::write_file(store_.root + "/.staging/" + good + ".m", "half"));
  std::vector<std::string> mismatched;
  // Without earlier lines the record keeps a line of its digest alone.
  EXPECT_EQ(rebuild_index(index_, store_, &mismatched).value(), 2u);
  // The mismatch list holds the object's path, not its digest.
  EXPECT_EQ(mismatched, std::vector<std::string>{swapped_path});
  const std::string good_fulltext =
      format_fulltext_line(good, tokenize_fulltext("X-Journal-Captured: 10\r\n\r\nkept"));
  // A digest-only catalog line has nine TABs after the digest; the empty full-text line has one.
  const std::string digest_only = swapped + std::string(9, '\t') + "\n", empty_text = swapped + "\t\n";
  // Lines come out sorted by digest, so the expected text orders the two records the same way.
  auto in_order = [&](const std::string& a, const std::string& b) {
    return good < swapped ? a + b : b + a;
  };
  MessageMeta good_meta = parse_message_meta("X-Journal-Captured: 10\r\n\r\nkept");
  EXPECT_EQ(fs::read_file(index_.catalog).value(), in_order(format_catalog_line(good, good_meta), digest_only));
  EXPECT_EQ(fs::read_file(index_.fulltext).value(), in_order(good_fulltext, empty_text));
  // The index says which records fail their digest, and the next start does not rebuild for them.
  EXPECT_EQ(fs::read_file(failing_digest_path(index_)).value(), swapped + "\n");
  EXPECT_EQ(count_failing_digests(index_).value(), 1u);
  auto first = catch_up_index(index_, store_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->rebuilt);
  // With earlier lines it keeps them, and a catch-up finds nothing to rebuild.
  const std::string old_catalog = swapped + "\t20\t5\tf@x\tt@y\told subject\t\t\t\t\n";
  const std::string old_fulltext = swapped + "\told words\n";
  // A line of invalid UTF-8 in front does not stop the rebuild from keeping the swapped record's
  // old line.
  ASSERT_TRUE(fs::write_file(index_.catalog, "\xff damaged elsewhere\n" + old_catalog));
  ASSERT_TRUE(fs::write_file(index_.fulltext, old_fulltext));
  mismatched.clear();
  EXPECT_EQ(rebuild_index(index_, store_, &mismatched).value(), 2u);
  EXPECT_EQ(mismatched, std::vector<std::string>{swapped_path});
  EXPECT_EQ(fs::read_file(index_.catalog).value(), in_order(format_catalog_line(good, good_meta), old_catalog));
  EXPECT_EQ(fs::read_file(index_.fulltext).value(), in_order(good_fulltext, old_fulltext));
  auto again = catch_up_index(index_, store_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->rebuilt);
  EXPECT_EQ(count_failing_digests(index_).value(), 1u);

  // One found by a catch-up that appends (a record the index lost while another
  // vanished) is added to the list; a rebuild after the repair empties it.
  const std::string lost = put("X-Journal-Captured: 40\r\n\r\nlost");
  const std::string lost_path = object_path(store_.root, lost).value();
  ASSERT_TRUE(fs::write_file(lost_path, "not the lost record"));
  // Both files gain a line for a digest of 64 zeros with no object, so the line count again equals
  // the object count while the lost record has no line.
  ASSERT_TRUE(fs::write_file(index_.catalog, fs::read_file(index_.catalog).value() + dg_line("0")));
  ASSERT_TRUE(fs::write_file(index_.fulltext, fs::read_file(index_.fulltext).value() + std::string(64, '0') + "\t\n"));
  mismatched.clear();
  auto appended = catch_up_index(index_, store_, &mismatched);
  ASSERT_TRUE(appended) << appended.error().text;
  // The zero digest is reported as missing and not purged, and the lost record is appended even
  // though its object fails its digest.
  EXPECT_EQ(appended->missing_not_purged, 1u);
  EXPECT_EQ(appended->appended, 1u);
  EXPECT_EQ(mismatched, std::vector<std::string>{lost_path});
  EXPECT_EQ(fs::read_file(failing_digest_path(index_)).value(), swapped + "\n" + lost + "\n");
  EXPECT_EQ(count_failing_digests(index_).value(), 2u);
  // Restoring the swapped object and removing the lost one leaves two matching objects; the
  // rebuild then deletes the failing-digest file, and the count reads 0.
  ASSERT_TRUE(fs::write_file(swapped_path, "X-Journal-Captured: 20\r\n\r\nreplaced"));
  ASSERT_TRUE(fs::remove_file(lost_path));
  EXPECT_EQ(rebuild_index(index_, store_).value(), 2u);
  EXPECT_FALSE(fs::exists(failing_digest_path(index_)));
  EXPECT_EQ(count_failing_digests(index_).value(), 0u);
  EXPECT_EQ(object_mismatch_line(swapped_path), "reindex: " + swapped_path +
                                                    " does not hold the record its name promises; kept in the index "
                                                    "without re-reading it\n");
}

TEST_F(RebuildTest, CatchUpRebuildsOnlyWhenLinesAndObjectsDiffer) {
  const std::string a = put("X-Journal-Captured: 10\r\n\r\none");
  put("X-Journal-Captured: 20\r\n\r\ntwo");
  ASSERT_TRUE(rebuild_index(index_, store_));
  // The catalog of a matching index, used as the expected text after each repair.
  const std::string whole = fs::read_file(index_.catalog).value();
  auto same = catch_up_index(index_, store_);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->objects, 2u);
  EXPECT_FALSE(same->rebuilt);

  struct Case {
    const char* name;
    std::string catalog;
    std::string fulltext_suffix;  // appended to the whole full-text file
  } cases[] = {
      {"catalog line missing", whole.substr(0, whole.find('\n') + 1), ""},
      {"catalog line doubled", whole + whole.substr(0, whole.find('\n') + 1), ""},
      {"full-text line extra", whole, a + "\tone\n"},
      {"catalog not UTF-8", whole + "\xff\n", ""},
  };
  const std::string fulltext = fs::read_file(index_.fulltext).value();
  // A missing line, a doubled line, an extra full-text line and invalid UTF-8 each force a rebuild
  // of both objects that restores both files exactly.
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::write_file(index_.catalog, c.catalog));
    ASSERT_TRUE(fs::write_file(index_.fulltext, fulltext + c.fulltext_suffix));
    auto caught = catch_up_index(index_, store_);
    ASSERT_TRUE(caught) << c.name;
    EXPECT_EQ(caught->rebuilt, std::optional<std::uint64_t>(2)) << c.name;
    EXPECT_EQ(fs::read_file(index_.catalog).value(), whole) << c.name;
    EXPECT_EQ(fs::read_file(index_.fulltext).value(), fulltext) << c.name;
  }
}

TEST_F(RebuildTest, UnreadableObjectKeepsTheOldIndex) {
  if (os::kWindows) GTEST_SKIP() << "symbolic links: Windows gives them only with a privilege, Wine not at all";
  put("X-Journal-Captured: 10\r\n\r\nbody");
  ASSERT_TRUE(fs::write_file(index_.catalog, "old catalog\n"));
  ASSERT_TRUE(fs::write_file(index_.fulltext, "old fulltext\n"));
  // A link at an object's own path is refused, never followed.
  const std::string planted = object_path(store_.root, sha256_hex("planted")).value();
  ASSERT_TRUE(fs::create_dirs(fs::parent_path(planted)));
  // The target does not exist, so only the link itself is in place.
  std::filesystem::create_symlink(store_.root + "/elsewhere", planted);
  auto r = rebuild_index(index_, store_);
  ASSERT_FALSE(r);
  // The failed rebuild leaves both old files unchanged.
  EXPECT_EQ(fs::read_file(index_.catalog).value(), "old catalog\n");
  EXPECT_EQ(fs::read_file(index_.fulltext).value(), "old fulltext\n");
}

TEST_F(RebuildTest, StrayObjectNameIsNamedAndPassedOver) {
  put("X-Journal-Captured: 10\r\n\r\nbody");
  // notes.m sits at the store root, under a name that is no digest path.
  const std::string stray = fs::join_path(store_.root, "notes.m");
  ASSERT_TRUE(fs::write_file(stray, "not an object"));
  std::vector<std::string> mismatched, skipped;
  // The stray file goes into skipped, not into mismatched, and only the real object is counted.
  auto r = rebuild_index(index_, store_, &mismatched, &skipped);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(skipped, std::vector<std::string>{stray});
  EXPECT_TRUE(mismatched.empty());
}

}  // namespace
}  // namespace pellor::keepd
