// The integrity pass on small fixed archives: each case builds an archive and
// its history, runs one pass, and must get exactly the expected manifest
// (prev, top, ts and entry paths in order), report and folder contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "core_testing.h"
#include "manifest.h"
#include "platform/file_reader.h"
#include "platform/fs.h"
#include "platform/target.h"
#include "sha256.h"
#include "store.h"

namespace pellor {
namespace {

namespace stdfs = std::filesystem;

// The ts the checked pass writes into its manifest head; passes run during setup use pass()'s
// default, so only the last manifest carries this value.
constexpr std::uint64_t kTs = 1700001234;

// Encrypts by XOR of each byte with one fixed byte behind the prefix 'ENC1', and decrypts by
// dropping the first four bytes and XORing again, so a round trip gives the input back.
class XorCipher : public RecordCipher {
 public:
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

// One archive folder, one manifest folder and a store rooted at the archive; setups use it to fill
// the archive, run earlier passes and edit manifests before the checked pass.
struct Fixture {
  stdfs::path archive, manifests;
  ObjectStore store;

  // Stores the record under its SHA-256 digest and returns the relative path the store chose;
  // value() assumes the store succeeded.
  std::string put(std::string_view record) { return store_object(store, sha256_hex(record), record).value().rel_path; }
  // Writes bytes straight below the archive, making parent folders first, without the store, so
  // setups can plant foreign, tampered or oddly named files.
  void file(const stdfs::path& rel, std::string_view bytes) const {
    stdfs::create_directories((archive / rel).parent_path());
    std::ofstream(archive / rel, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The assertion inside this helper ends only the helper, so the test checks HasFatalFailure
  // after each setup.
  void pass(std::uint64_t ts = 1700000000) const {
    ASSERT_TRUE(write_integrity_manifest(archive.string(), manifests.string(), ts));
  }
  // The last manifest in list_manifests' order; it needs at least one earlier pass.
  stdfs::path latest() const { return list_manifests(manifests.string()).back().second; }
  std::string read(const stdfs::path& p) const { return fs::read_file(p.string()).value(); }
  void write(const stdfs::path& p, std::string_view bytes) const {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Rewrites the latest manifest's entry lines with `edit` and a top that matches them.
  void forge_latest(const std::function<void(std::vector<ManifestEntry>&)>& edit) const {
    Manifest m = parse_manifest(read(latest()));
    edit(m.entries);
    // prev is kept and ts is written as 1; the case where prev does not match its predecessor
    // relies on the exact '\nts 1\n' line this leaves to cut at.
    std::string text = "prev " + m.prev + "\ntop " + manifest_top_hash(m.prev, m.entries) + "\nts 1\n";
    for (const auto& e : m.entries) text.append(e.hash).append(" ").append(e.rel_path).append("\n");
    write(latest(), text);
  }
};

// Plants 15 files, each holding its own name, whose names carry punctuation, whitespace, control
// bytes and bytes above 0x7F. As the expected paths show, tab, newline, space, '%' and such bytes
// come out as %XX with upper-case hex (a\tb.m gives a%09b.m), and entries follow the byte order of
// the whole escaped path, not folder by folder: a.m comes before a/b.m because '.' is 0x2E and '/'
// is 0x2F.
void names_below_slash(Fixture& f) {
  for (const char* rel : {"a/b.m", "a!b.m", "a!/c.m", "a-/d.m", "a.m", "a b.m", "a%.m", "a\tb.m", "a\nb.m",
                          "a\xff.m", "a\xe2\x80\x83q.m", "a/b/c.m", "a./e.m", "a\x01/f.m", "\xef\xbf\xbd.m"})
    f.file(rel, rel);
}

// Links, FIFOs and names Windows cannot hold.
constexpr bool kPosixOnly = true;

// What one pass must give. Texts write the manifest folder as "<m>/" and the
// system's text for reading a folder as "{folder}".
struct Golden {
  // An empty text means the pass must succeed and every other field is checked.
  std::string error = {};  // the pass fails with this and writes nothing
  // The sequence number of the manifest the pass writes; its file name comes from
  // manifest_file_name(seq).
  std::uint64_t seq = 0;
  // prev is 'GENESIS' for a first manifest and 'BROKEN' when the latest could not be trusted, as
  // the cases show; top is checked against sha256 of prev, a newline and the entry lines.
  std::string prev = {}, top = {};
  // files counts the entries written; added, removed and changed are the counts the pass reports
  // against the manifest it compared with.
  std::uint64_t files = 0, added = 0, removed = 0, changed = 0;
  // Empty when the chain checks out; chain_ok must then be true, and false otherwise.
  std::string chain_error = {};
  // Where the listing order decides which of two files is named first.
  std::string or_chain_error = {};
  // When empty, the paths are not compared, but their count must still equal files.
  std::vector<std::string> paths = {};  // the entries in file order; left out for a large archive
};

// One named scenario: setup builds the archive and its history, want is what the single checked
// pass must report and write, and posix_only skips it on Windows.
struct Case {
  const char* name;
  std::function<void(Fixture&)> setup;
  Golden want;
  bool posix_only = false;
};

// Run in order over one base folder wiped before each case; passes made in setup count toward
// want.seq, so one setup pass makes the checked manifest number 2.
const Case kCases[] = {
    {"empty archive", [](Fixture&) {},
     {.seq = 1, .prev = "GENESIS",
      .top = "741d772c2c79fe41356302cc1cb548b15eb071dee8849c5278d0269a5bc36e71",
      .files = 0, .added = 0, .removed = 0, .changed = 0}},
    {"empty archive after a pass", [](Fixture& f) { f.pass(); },
     {.seq = 2, .prev = "741d772c2c79fe41356302cc1cb548b15eb071dee8849c5278d0269a5bc36e71",
      .top = "b926b4017dd207a12715755419eea10c6299be69a6ad9a7d37b891581c8ab9cb",
      .files = 0, .added = 0, .removed = 0, .changed = 0}},
    {"plain, one added", [](Fixture& f) {
       // Three objects go into the first manifest and 'four' is stored after it, so the checked
       // pass finds four files with one added.
       f.put("one"), f.put("two"), f.put("three");
       f.pass();
       f.put("four");
     },
     {.seq = 2, .prev = "e32a017f659863a71459e83581e01ac632cb97ad07e41ca90bcf510cf62acad6",
      .top = "a43ecdae9edcd721235eae5ba71a03f87bc2963a17c95840e6b671a282bb3284",
      .files = 4, .added = 1, .removed = 0, .changed = 0,
      .paths = {"04/ef/04efaf080f5a3e74e1c29d1ca6a48569382cbbcd324e8d59d2b83ef21c039f00.m",
                "3f/c4/3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3.m",
                "76/92/7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed.m",
                "8b/5b/8b5b9db0c13db24256c829aa364aa90c6d2eba318b9232a4ab9313b954d3555f.m"}}},
    {"encrypted, one changed", [](Fixture& f) {
       // Objects are stored through the XOR cipher; overwriting one of them directly after the
       // pass is reported as one changed file, not as added or removed.
       f.store.cipher = std::make_unique<XorCipher>();
       std::string rel = f.put("secret one");
       f.put("secret two");
       f.pass();
       f.file(rel, "ENC1 forged");
     },
     {.seq = 2, .prev = "421f15baaf9b187a0749df0bbd3dde8c3f18c72036af6ce18c4846c7ff8dd7e3",
      .top = "9f2e2a9d3c7b28bd63ae2d00f02b19ed4fc58336a89fa253001a82ba9d89c3fc",
      .files = 2, .added = 0, .removed = 0, .changed = 1,
      .paths = {"29/79/297936d66d3c3096fb8ade60208118b6a49d581b4bb1f15af8ae2eee89c39678.m",
                "e2/a0/e2a01de876e8e205f868ba65f9f816d4800d538c437a4971fef4937c015e737c.m"}}},
    {"foreign files and staging", [](Fixture& f) {
       // Of these, as the expected paths show, only names ending in lower-case '.m' outside
       // .staging get entries: notes.txt, X.M, .m, the .tmp file and the staged one are left out,
       // while deep/er/still/d.m and dir.m/inner.m are kept and late/z.m is the one added.
       f.put("kept");
       f.file("notes.txt", "x"), f.file("X.M", "x"), f.file(".m", "x"), f.file("ab/cd/e.m.tmp", "x");
       f.file(".staging/ab/cd/s.m", "x"), f.file("deep/er/still/d.m", "d"), f.file("dir.m/inner.m", "i");
       f.pass();
       f.file("late/z.m", "z");
     },
     {.seq = 2, .prev = "e9d221bbe843a9732cfe269b16a3477f282babd277162bc7823c4fbe68d31870",
      .top = "cb9d904562d82a1596de8d1527aa192ab0424c76d4dee092fef11d6fbc69d089",
      .files = 4, .added = 1, .removed = 0, .changed = 0,
      .paths = {"79/f0/79f076abdd19a752db7267bfff2f9022161d120dea919fdaca2ffdfc24ca8c96.m",
                "deep/er/still/d.m", "dir.m/inner.m", "late/z.m"}}},
    {"names with bytes below the separator", [](Fixture& f) { names_below_slash(f); },
     {.seq = 1, .prev = "GENESIS",
      .top = "9ee5e618b34207e6d59a99efba16b8f3c8b6beb9e3ca26192c39758ce7ad1c23",
      .files = 15, .added = 15, .removed = 0, .changed = 0,
      .paths = {"a!/c.m", "a!b.m", "a%01/f.m", "a%09b.m", "a%0Ab.m", "a%20b.m", "a%25.m", "a%E2%80%83q.m",
                "a%FF.m", "a-/d.m", "a./e.m", "a.m", "a/b.m", "a/b/c.m", "\xef\xbf\xbd.m"}}, kPosixOnly},
    {"names with bytes below the separator, second pass, one removed", [](Fixture& f) {
       names_below_slash(f);
       f.pass();
       // Removing a!b.m and adding a!b!.m keeps 15 files with one removed and one added; the new
       // name sorts second, ahead of a%01/f.m.
       stdfs::remove(f.archive / "a!b.m");
       f.file("a!b!.m", "new");
     },
     {.seq = 2, .prev = "9ee5e618b34207e6d59a99efba16b8f3c8b6beb9e3ca26192c39758ce7ad1c23",
      .top = "49c69056969b2c1aa2adf095400c2eab12a4ace43ef8ca5e4c583435f0537941",
      .files = 15, .added = 1, .removed = 1, .changed = 0,
      .paths = {"a!/c.m", "a!b!.m", "a%01/f.m", "a%09b.m", "a%0Ab.m", "a%20b.m", "a%25.m", "a%E2%80%83q.m",
                "a%FF.m", "a-/d.m", "a./e.m", "a.m", "a/b.m", "a/b/c.m", "\xef\xbf\xbd.m"}}, kPosixOnly},
    {"links", [](Fixture& f) {
       f.put("linked");
       f.file("real/x.m", "x");
       // alias leads to real and real/loop back to the archive itself, so a walk that followed
       // links would list x.m again under other names or never end through loop.
       stdfs::create_directory_symlink(f.archive / "real", f.archive / "alias");
       stdfs::create_directory_symlink(f.archive, f.archive / "real" / "loop");
       stdfs::create_symlink(f.archive / "real" / "x.m", f.archive / "filelink.m");
       f.pass();
     },
     // Links back into the archive are aliases: only the real names have entries.
     {.seq = 2, .prev = "2cdb71b5809b2a0f7c62079fd2ea1efa69846de50f827e5116409e631ecf42a9",
      .top = "d16be34db7f53af0a7fc0ed5730f469fcf7ee16244d71a9075d8ab9fb5c217ae",
      .files = 2, .added = 0, .removed = 0, .changed = 0,
      .paths = {"22/72/2272bea616a05ae194c58b63752b39924a7beed67597c20dcb5586d1ee517290.m", "real/x.m"}},
     kPosixOnly},
    {"tampered: changed, removed, added, swapped", [](Fixture& f) {
       std::string a = f.put("a"), b = f.put("b"), c = f.put("c");
       f.put("d");
       f.pass();
       f.file(a, "changed");
       stdfs::remove(f.archive / c);
       f.put("added");
       // a becomes 'changed', c is removed and 'added' is stored; the swap then puts 'changed' at
       // b and b's old bytes at a, so both differ from their recorded hashes: 4 files, 1 added, 1
       // removed, 2 changed.
       std::string bytes_b = f.read(f.archive / b);
       f.file(b, f.read(f.archive / a)), f.file(a, bytes_b);
     },
     {.seq = 2, .prev = "3b4c50f087d6bdb03a0415527de09fe42c80cb5bb93050227563098091cdc016",
      .top = "25de267dd52cf4d12ccc98a30046343c32c9e1b4f6e568e2070d6a29956d8c79",
      .files = 4, .added = 1, .removed = 1, .changed = 2,
      .paths = {"18/ac/18ac3e7343f016890c510e93f935261169d9e3f565436429830faf0934f4f8e4.m",
                "27/9b/279b8a60f444fa8b6275687ce7e44363d97f72f88e4a3285baf0d9ed812e4061.m",
                "3e/23/3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d.m",
                "ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"latest lists one path twice", [](Fixture& f) {
       f.put("a"), f.put("b");
       f.pass();
       // The forged latest lists its first path twice with a top that matches; the checked pass
       // still lists each real file once and reports one changed.
       f.forge_latest([](auto& e) { e.push_back(e.front()); });
     },
     {.seq = 2, .prev = "e997f3ea07f0aaf2c8cc1bae6b7f1a7f3608319c8563baa7cc236352f5397a96",
      .top = "78e36062cc649e97c3a70c62dc3f40cf33176ac7b6efe9a5cf3ccc43fae5deaf",
      .files = 2, .added = 0, .removed = 0, .changed = 1,
      .paths = {"3e/23/3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d.m",
                "ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"latest lists entries out of order", [](Fixture& f) {
       f.put("a"), f.put("b"), f.put("c");
       f.pass();
       f.put("d");
       // The entries are reversed and the new last one gets the hash '0', with a matching top, so
       // the chain checks out while the listed order is wrong; 'd' counts as added.
       f.forge_latest([](auto& e) {
         std::reverse(e.begin(), e.end());
         e.back().hash = "0";
       });
     },
     {.seq = 2, .prev = "df81f0ac72476dd069f06d6ffdb60fbcce827c81034b8c588fee07dd78a4772b",
      .top = "21307b73b3d65bfae716e40a8e9e9acda40f5251191ee9568e6451948daf400f",
      .files = 4, .added = 1, .removed = 0, .changed = 1,
      .paths = {"18/ac/18ac3e7343f016890c510e93f935261169d9e3f565436429830faf0934f4f8e4.m",
                "2e/7d/2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6.m",
                "3e/23/3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d.m",
                "ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"latest has its prev line last", [](Fixture& f) {
       f.put("a");
       f.pass();
       f.pass();
       std::string text = f.read(f.latest());
       std::size_t lf = text.find('\n');
       // Moves the first line, the prev line, to the end; the chain is still accepted and the next
       // manifest is number 3 with nothing added or removed.
       f.write(f.latest(), text.substr(lf + 1) + text.substr(0, lf + 1));
     },
     {.seq = 3, .prev = "ce97a14fac47da9813354bbb451ccf43ec5985ea3c838b40a9edaa0f0ca4f0bf",
      .top = "9cf2e2f0b179cb738d15b206a8cb9edcdeb14fad4cc1ce3814d9703f8fb01d63",
      .files = 1, .added = 0, .removed = 0, .changed = 0,
      .paths = {"ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"latest with CR line ends and padded fields", [](Fixture& f) {
       f.put("a"), f.put("b");
       f.pass();
       std::string text = f.read(f.latest()), out;
       // Every line end becomes two spaces, CR and LF; the pass accepts this padding, with no
       // chain error and no changes.
       for (char c : text) c == '\n' ? out += "  \r\n" : out += c;
       f.write(f.latest(), out);
     },
     {.seq = 2, .prev = "5e97e271f7371c5f7fe938bbd20d097b3886e44d3ecc3e247124cb607c9a2dcd",
      .top = "02a61dc9da0c999d72626096f553af083e2487a8ed010563b9b38076f9adab94",
      .files = 2, .added = 0, .removed = 0, .changed = 0,
      .paths = {"3e/23/3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d.m",
                "ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"broken: latest not UTF-8", [](Fixture& f) {
       f.put("a");
       f.pass(), f.pass();
       // One 0xFF byte appended makes the latest invalid UTF-8; the pass then writes prev 'BROKEN'
       // and names that file in chain_error.
       f.write(f.latest(), f.read(f.latest()) + "\xff");
     },
     {.seq = 3, .prev = "BROKEN",
      .top = "e9b883761f821f872dba7d97e8390a512e66fd9d6d733c4eb1f688631fcf1894",
      .files = 1, .added = 0, .removed = 0, .changed = 0,
      .chain_error = "<m>/00000002.manifest is not UTF-8 text",
      .paths = {"ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"broken: latest cut short", [](Fixture& f) {
       f.put("a"), f.put("b");
       f.pass();
       std::string text = f.read(f.latest());
       // Dropping the last 10 bytes leaves the final entry line without its LF, which the pass
       // reports as cut short.
       f.write(f.latest(), text.substr(0, text.size() - 10));
     },
     {.seq = 2, .prev = "BROKEN",
      .top = "4fbc5f3d806d0b72d1a0b460d049df940ed2b67e1a8b9155e375208455cf8b54",
      .files = 2, .added = 1, .removed = 1, .changed = 0,
      .chain_error = "<m>/00000001.manifest is cut short",
      .paths = {"3e/23/3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d.m",
                "ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"broken: latest empty", [](Fixture& f) {
       f.put("a");
       f.pass(), f.pass();
       // An empty latest is named in chain_error and the new manifest starts again from 'BROKEN'.
       f.write(f.latest(), "");
     },
     {.seq = 3, .prev = "BROKEN",
      .top = "e9b883761f821f872dba7d97e8390a512e66fd9d6d733c4eb1f688631fcf1894",
      .files = 1, .added = 1, .removed = 0, .changed = 0,
      .chain_error = "<m>/00000002.manifest is empty",
      .paths = {"ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    // A folder is no manifest: reported, its number kept free, the chain goes on from the real latest.
    {"broken: a folder named as the next manifest", [](Fixture& f) {
       f.put("a");
       f.pass();
       // manifest_file_name(2) is the name the next pass would use; the pass writes number 3 with
       // prev taken from manifest 1.
       stdfs::create_directory(f.manifests / manifest_file_name(2));
     },
     {.seq = 3, .prev = "9363d6e6a811ed072f5df10c2ef376df77558e8d6ed586a82e5880351323e7d2",
      .top = "ce97a14fac47da9813354bbb451ccf43ec5985ea3c838b40a9edaa0f0ca4f0bf",
      .files = 1, .added = 0, .removed = 0, .changed = 0,
      .chain_error = "<m>/00000002.manifest: not a regular file",
      .paths = {"ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"broken: top edited", [](Fixture& f) {
       f.put("a");
       f.pass();
       std::string text = f.read(f.latest());
       // Flips the lowest bit of the first character of the top value, e.g. 'c' becomes 'b', so
       // the stored top no longer matches the content.
       text[text.find("top ") + 4] ^= 1;
       f.write(f.latest(), text);
     },
     {.seq = 2, .prev = "BROKEN",
      .top = "e9b883761f821f872dba7d97e8390a512e66fd9d6d733c4eb1f688631fcf1894",
      .files = 1, .added = 0, .removed = 0, .changed = 0,
      .chain_error = "<m>/00000001.manifest top does not match its content",
      .paths = {"ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"broken: prev does not match the predecessor", [](Fixture& f) {
       f.put("a");
       f.pass(), f.pass();
       // The empty edit rewrites manifest 2 with ts 1, so its text holds the line to cut at; the
       // head is rebuilt with a prev of 64 'a's and a matching top, and the 6 skipped bytes are
       // the length of '\nts 1\n'. Manifest 2 is thus consistent in itself, but its prev is not
       // the top of manifest 1.
       f.forge_latest([](auto&) {});
       std::string text = f.read(f.latest());
       Manifest m = parse_manifest(text);
       std::string prev(64, 'a');
       f.write(f.latest(), "prev " + prev + "\ntop " + manifest_top_hash(prev, m.entries) + "\nts 1\n" +
                               text.substr(text.find("\nts 1\n") + 6));
     },
     {.seq = 3, .prev = "d5b99e30bf2fc820f0018959dec8b8f1ba0d6932cf7a6803208f775c20018b94",
      .top = "28eaf994edf0a7485597c9273fd2cdc1342a27ec4a590d595c29a80d1df71131",
      .files = 1, .added = 0, .removed = 0, .changed = 0,
      .chain_error = "<m>/00000002.manifest prev does not match the top of <m>/00000001.manifest",
      .paths = {"ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"broken: predecessor not UTF-8", [](Fixture& f) {
       f.put("a");
       f.pass(), f.pass();
       auto first = f.manifests / manifest_file_name(1);
       // Manifest 1, not the latest, is damaged: the pass still chains from manifest 2 and reports
       // the earlier file.
       f.write(first, f.read(first) + "\xfe");
     },
     {.seq = 3, .prev = "ce97a14fac47da9813354bbb451ccf43ec5985ea3c838b40a9edaa0f0ca4f0bf",
      .top = "9cf2e2f0b179cb738d15b206a8cb9edcdeb14fad4cc1ce3814d9703f8fb01d63",
      .files = 1, .added = 0, .removed = 0, .changed = 0,
      .chain_error = "<m>/00000001.manifest is not UTF-8 text",
      .paths = {"ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"broken: reply without its manifest, and one number twice", [](Fixture& f) {
       f.put("a");
       f.pass();
       // 1.manifest spells number 1 another way and the reply file carries number 7 with no
       // manifest; both go into one chain_error, whose first two names may come in either listing
       // order.
       f.write(f.manifests / "1.manifest", f.read(f.latest()));
       f.write(f.manifests / "00000007.manifest.tsr", "reply");  // newer than every manifest
     },
     {.seq = 2, .prev = "9363d6e6a811ed072f5df10c2ef376df77558e8d6ed586a82e5880351323e7d2",
      .top = "ce97a14fac47da9813354bbb451ccf43ec5985ea3c838b40a9edaa0f0ca4f0bf",
      .files = 1, .added = 0, .removed = 0, .changed = 0,
      .chain_error = "<m>/00000001.manifest and <m>/1.manifest bear one number; "
                     "<m>/00000007.manifest.tsr has no manifest",
      .or_chain_error = "<m>/1.manifest and <m>/00000001.manifest bear one number; "
                        "<m>/00000007.manifest.tsr has no manifest",
      .paths = {"ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"broken: BROKEN chain followed", [](Fixture& f) {
       f.put("a");
       f.pass();
       // The second pass over a garbage latest writes a manifest with prev 'BROKEN'; the checked
       // third pass builds on that one with no chain error.
       f.write(f.latest(), "garbage");
       f.pass();
       f.put("b");
     },
     {.seq = 3, .prev = "e9b883761f821f872dba7d97e8390a512e66fd9d6d733c4eb1f688631fcf1894",
      .top = "ff4cb2f42a7762443193be24f7d2273f570619cadfa589fc9fd501dc904c2432",
      .files = 2, .added = 1, .removed = 0, .changed = 0,
      .paths = {"3e/23/3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d.m",
                "ca/97/ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.m"}}},
    {"error: dangling object link", [](Fixture& f) {
       f.put("a");
       f.pass();
       // A link to a missing file under an object name makes the whole pass fail, and no manifest
       // is written.
       stdfs::create_symlink(f.archive / "gone", f.archive / "zz.m");
     },
     {.error = "<a>/zz.m: No such file or directory (os error 2)"}, kPosixOnly},
    {"error: object is a FIFO", [](Fixture& f) {
       f.put("a");
       // A FIFO named like an object fails the pass too, instead of blocking on the read.
       ASSERT_EQ(std::system(("mkfifo '" + (f.archive / "b.m").string() + "'").c_str()), 0);
     },
     {.error = "<a>/b.m: not a regular file"}, kPosixOnly},
    {"many folders and objects", [](Fixture& f) {
       // Written directly: flushing each through the store would take long.
       auto rel = [](int i) { return *object_rel_path(sha256_hex("record " + std::to_string(i))); };
       // 3000 objects at the store's layout paths; every 97th is removed (0, 97, ..., 2910: 31
       // files), 100 are added and record 5 is overwritten, giving 3000 - 31 + 100 = 3069 files.
       for (int i = 0; i < 3000; ++i) f.file(rel(i), "record " + std::to_string(i));
       f.pass();
       for (int i = 0; i < 3000; i += 97) stdfs::remove(f.archive / rel(i));
       for (int i = 3000; i < 3100; ++i) f.file(rel(i), "record " + std::to_string(i));
       f.file(*object_rel_path(sha256_hex("record 5")), "changed");
     },
     {.seq = 2, .prev = "93ea4385506cc13a64fb6784d9fafefc53d99fa75ef78b2fbe6d0bfef871248a",
      .top = "33c87a4ab41fd359ee7d8b4da35a8b357705ccc3a07acfbe5be80d66c3c2d4af",
      .files = 3069, .added = 100, .removed = 31, .changed = 1,
      .chain_error = ""}},
};

using Snapshot = std::map<std::string, std::string>;

// Maps each path below dir, with '/' separators, to its bytes or to '<folder>', so the manifest
// folder can be compared whole before and after a pass.
Snapshot snapshot(const stdfs::path& dir) {
  Snapshot out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    std::string rel = stdfs::relative(e.path(), dir).generic_string();
    out[rel] = e.is_regular_file() ? fs::read_file(e.path().string()).value() : std::string("<folder>");
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that itself contains from is not
// replaced again.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The paths of "<64 lowercase hex> <path>" lines; a line of another form fails the test.
std::vector<std::string> entry_paths(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    std::size_t lf = body.find('\n');
    std::string_view line = body.substr(0, lf);
    // Without a newline the rest of body is the last line and the loop ends; that line then fails
    // the check below, since every entry line must end with LF.
    body.remove_prefix(lf == std::string_view::npos ? body.size() : lf + 1);
    // A valid line has 64 lower-case hex characters, a space at index 64 and at least one path
    // byte after it, so it is longer than 65.
    bool hex = line.size() > 65 && line[64] == ' ' &&
               std::all_of(line.begin(), line.begin() + 64, [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
    EXPECT_TRUE(hex && lf != std::string_view::npos) << "entry line: " << line;
    // min keeps substr in range for a short bad line, which has already failed the expectation;
    // its path then comes out empty.
    out.emplace_back(line.substr(std::min<std::size_t>(65, line.size())));
  }
  return out;
}

// Each case starts from a wiped base folder, builds its archive through setup, runs one pass with
// kTs and compares the report, the manifest head and entries, and the manifest folder's other
// files with the case's Golden.
TEST(ManifestGoldenTest, EachArchiveGivesExactlyItsManifestAndReport) {
  const stdfs::path base =
      stdfs::temp_directory_path() / ("pellor-manifest-golden-" + std::to_string(std::random_device{}()));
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
    if (::testing::Test::HasFatalFailure()) break;
    // The system's text for reading a folder is taken here per case, since its wording comes from
    // the platform.
    const std::string folder_error = fs::FileReader::open(f.archive.string()).error().text;
    auto expected_text = [&](const std::string& s) {
      // '<m>/' becomes the manifest folder plus the separator, so '<m>/00000002.manifest is empty'
      // names the real file.
      return replace_all(replace_all(s, "<m>/", f.manifests.string() + fs::kSeparator), "{folder}", folder_error);
    };
    const Golden& want = c.want;

    // The pass adds its lock file with its queue file and, when it succeeds, the new manifest;
    // nothing else changes.
    Snapshot expected_files = snapshot(f.manifests);
    // try_emplace keeps lock and queue files a setup pass already made, with their bytes; on a
    // fresh folder they are expected empty.
    expected_files.try_emplace(std::string(kManifestLockName), "");
    expected_files.try_emplace(std::string(kManifestLockName) + ".queue", "");
    auto got = write_integrity_manifest(f.archive.string(), f.manifests.string(), kTs);
    if (!want.error.empty()) {
      ASSERT_FALSE(got);
      // "<a>/": the archive folder, named in front of the object that failed.
      EXPECT_EQ(got.error().text, replace_all(want.error, "<a>/", f.archive.string() + fs::kSeparator));
      // A failed pass may leave its lock and queue files, but nothing more.
      EXPECT_TRUE(snapshot(f.manifests) == expected_files);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->seq, want.seq);
    EXPECT_EQ(got->prev, want.prev);
    EXPECT_EQ(got->top, want.top);
    EXPECT_EQ(got->files, want.files);
    EXPECT_EQ(got->added, want.added);
    EXPECT_EQ(got->removed, want.removed);
    EXPECT_EQ(got->changed, want.changed);
    // When a case allows two orders, the second text is accepted if it matches; otherwise the
    // first must.
    if (want.or_chain_error.empty() || got->chain_error != expected_text(want.or_chain_error)) {
      EXPECT_EQ(got->chain_error, expected_text(want.chain_error));
    }
    EXPECT_EQ(got->chain_ok, want.chain_error.empty());

    const std::string name = manifest_file_name(want.seq);
    Snapshot files = snapshot(f.manifests);
    // operator[] gives an empty text if the manifest is missing, which then fails the head check
    // below.
    const std::string text = files[name];
    files.erase(name);
    EXPECT_TRUE(files == expected_files);
    // The head must be exactly prev, top and ts lines in this order with LF ends and kTs as ts.
    const std::string head = "prev " + want.prev + "\ntop " + want.top + "\nts " + std::to_string(kTs) + "\n";
    ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 200);
    const std::string body = text.substr(head.size());
    // The top pins every entry line, hashes included.
    EXPECT_EQ(sha256_hex(want.prev + "\n" + body), want.top);
    std::vector<std::string> paths = entry_paths(body);
    // Every line after the head must be an entry, so the parsed count equals the reported files.
    EXPECT_EQ(paths.size(), want.files);
    if (!want.paths.empty()) {
      EXPECT_EQ(paths, want.paths);
    }
  }
  stdfs::remove_all(base);
}

}  // namespace
}  // namespace pellor
