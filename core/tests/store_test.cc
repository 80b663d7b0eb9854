#include "store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "core_testing.h"
#include "platform/fs.h"
#include "platform/target.h"
#include "sha256.h"

namespace pellor {
namespace {

namespace stdfs = std::filesystem;

// Stand-in for encryption at rest: a marker and every byte flipped.
class XorCipher : public RecordCipher {
 public:
  bool fail_encrypt = false;
  Result<std::string> encrypt_record(std::string_view bytes) const override {
    if (fail_encrypt) return fail(ErrorKind::Other, "cipher refused");
    std::string out = "XOR1";
    for (char c : bytes) out.push_back(static_cast<char>(c ^ 0x5A));
    return out;
  }
  Result<std::string> decrypt_record(std::string_view bytes) const override {
    if (!bytes.starts_with("XOR1")) return fail(ErrorKind::InvalidData, "not ours");
    std::string out;
    for (char c : bytes.substr(4)) out.push_back(static_cast<char>(c ^ 0x5A));
    return out;
  }
};

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("pellor-store-" + std::to_string(std::random_device{}()));
    stdfs::create_directories(root_);
    store_.root = root_.string();
  }
  void TearDown() override { stdfs::remove_all(root_); }

  void touch(const stdfs::path& rel, std::string_view bytes = "x") {
    stdfs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  std::vector<std::string> collected_rel() {
    std::vector<std::string> files = collect_object_files(root_.string());
    for (auto& f : files) f = stdfs::path(f).lexically_relative(root_).string();
    std::sort(files.begin(), files.end());
    return files;
  }
  // The walk's files relative to the root in the order visited, or its error.
  Result<std::vector<std::string>> walked(const ObjectWalkRules& rules, const stdfs::path& top = {}) {
    const stdfs::path from = top.empty() ? root_ : top;
    std::vector<std::string> out;
    auto s = walk_object_files(from.string(), rules, [&](ObjectFile& file) -> Result<bool> {
      out.push_back(stdfs::path(file.path).lexically_relative(from).generic_string());
      return true;
    });
    if (!s) return fail(s.error());
    return out;
  }

  stdfs::path root_;
  ObjectStore store_;
};

TEST_F(StoreTest, ObjectPathsAndMalformedDigests) {
  const std::string d = sha256_hex("record");
  struct Good {
    std::string digest;
    std::string rel;
  } good[] = {
      {d, d.substr(0, 2) + "/" + d.substr(2, 2) + "/" + d + ".m"},
      {"abcd", "ab/cd/abcd.m"},
      {"ab\xC3\xA9" "cd", "ab/\xC3\xA9/ab\xC3\xA9" "cd.m"},
  };
  for (const auto& g : good) {
    EXPECT_EQ(object_rel_path(g.digest).value(), g.rel);
    std::string native = g.rel;
    std::replace(native.begin(), native.end(), '/', fs::kSeparator);
    EXPECT_EQ(object_path(store_.root, g.digest).value(), fs::join_path(store_.root, native));
  }
  const std::string bad[] = {"", "a", "ab", "abc", "a\xC3\xA9" "b", "abc\xC3\xA9",
                             "../etc", "....x", "ab..cd", "ab/cdef", "abcd/../../x",
                             "abcd\\x", std::string("ab\0cd", 5)};
  for (const auto& b : bad) {
    SCOPED_TRACE(b);
    for (const auto& r : {object_rel_path(b), object_path(store_.root, b),
                          read_object(store_, b)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().text, "digest is too short or malformed for an object path");
    }
    auto s = store_object(store_, b, "bytes");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "digest is too short or malformed for an object path");
  }
  EXPECT_TRUE(stdfs::is_empty(root_));  // nothing created for any of them
}

TEST_F(StoreTest, SecondStoreIsDuplicateAndTouchesNothing) {
  const std::string d = sha256_hex("first");
  auto first = store_object(store_, d, "first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, StoreOutcome::Kind::Stored);
  auto path = root_ / first->rel_path;
  EXPECT_EQ(slurp(path), "first");
  auto old = stdfs::last_write_time(path) - std::chrono::hours(24);
  stdfs::last_write_time(path, old);

  auto again = store_object(store_, d, "first");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, StoreOutcome::Kind::Duplicate);
  EXPECT_EQ(again->rel_path, first->rel_path);
  EXPECT_EQ(slurp(path), "first");
  EXPECT_EQ(stdfs::last_write_time(path), old);

  // What bears the name but does not hold the record (damaged, cut, planted, a folder)
  // is no duplicate: the caller keeps its copy, and the entry stays as it was.
  auto other = store_object(store_, d, "first, but longer");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, object_path(store_.root, d).value() + ": bears the record's name but does not hold the record");
  EXPECT_FALSE(store_object(store_, d, "firs"));
  EXPECT_FALSE(store_object(store_, d, "FIRST"));
  EXPECT_EQ(slurp(path), "first");
  EXPECT_EQ(stdfs::last_write_time(path), old);
  const std::string e = sha256_hex("second");
  stdfs::create_directories(object_path(store_.root, e).value());
  auto folder = store_object(store_, e, "second");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(stdfs::is_directory(object_path(store_.root, e).value()));

  // The empty record is a record like any other.
  const std::string z = sha256_hex("");
  EXPECT_EQ(store_object(store_, z, "")->kind, StoreOutcome::Kind::Stored);
  EXPECT_EQ(read_object(store_, z).value(), "");
}

TEST_F(StoreTest, CipherEncryptsAtRestAndDecryptsOnRead) {
  auto cipher = std::make_unique<XorCipher>();
  XorCipher* c = cipher.get();
  store_.cipher = std::move(cipher);
  const std::string d = sha256_hex("secret");
  auto out = store_object(store_, d, "secret");
  ASSERT_TRUE(out);
  std::string on_disk = slurp(root_ / out->rel_path);
  EXPECT_EQ(on_disk, c->encrypt_record("secret").value());
  EXPECT_EQ(read_object(store_, d).value(), "secret");

  // Without the cipher the stored form comes back as it lies.
  ObjectStore plain{store_.root, nullptr};
  EXPECT_EQ(read_object(plain, d).value(), on_disk);

  // A store with a cipher cannot read what it cannot decrypt.
  const std::string p = sha256_hex("plain");
  ASSERT_TRUE(store_object(plain, p, "plain"));
  EXPECT_EQ(read_object(store_, p).error().text, "not ours");

  // A refusing cipher stores nothing.
  c->fail_encrypt = true;
  const std::string r = sha256_hex("refused");
  auto refused = store_object(store_, r, "refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "cipher refused");
  auto folder = stdfs::path(object_path(store_.root, r).value()).parent_path();
  EXPECT_TRUE(stdfs::is_empty(folder));
}

// A writer that gets part of its temporary file out but dies before the link.
Status write_then_fail(const std::string&, const std::string& staging, std::string_view data) {
  std::ofstream(staging + "/leftover.tmp", std::ios::binary) << data.substr(0, data.size() / 2);
  return fail(ErrorKind::Other, "No space left on device (os error 28)");
}

TEST_F(StoreTest, FailedWriteLeavesNoObjectAndIsRepairedByTheNextStore) {
  const std::string d = sha256_hex("record bytes");
  store_.write_atomic = write_then_fail;
  auto failed = store_object(store_, d, "record bytes");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "No space left on device (os error 28)");
  std::string path = object_path(store_.root, d).value();
  const std::string leftover = (root_ / ".staging" / "leftover.tmp").string();
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_TRUE(stdfs::exists(leftover));
  EXPECT_TRUE(collected_rel().empty());
  std::uint64_t n = 0;
  ASSERT_TRUE(count_object_files(store_.root, n));
  EXPECT_EQ(n, 0u);

  store_.write_atomic = nullptr;
  auto stored = store_object(store_, d, "record bytes");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, StoreOutcome::Kind::Stored);
  EXPECT_EQ(slurp(path), "record bytes");
  // The failed writer's leftover is no object and is never reused as a temporary.
  EXPECT_EQ(slurp(leftover), std::string("record bytes").substr(0, 6));
  // Nothing but the leftover stays in the staging folder, and the object's folder
  // holds the object alone.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_ / ".staging"), {}), 1);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(stdfs::path(path).parent_path()), {}), 1);

  // A missing object reads as the system's not-found error.
  auto missing = read_object(store_, sha256_hex("never stored"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST_F(StoreTest, WalksTakeExactlyTheObjectFiles) {
  if (os::kWindows) GTEST_SKIP() << "symbolic links: Windows gives them only with a privilege, Wine not at all";
  for (const char* rel : {"a.m", "b.M", ".m", "c.m.tmp", "sub/d.m", "sub/deeper/e.m", "..m",
                          "f.m.", "g.mm", "x.m/h.m", "notes.txt"})
    touch(rel);
  // Links to folders are followed, but loops back up are entered once only,
  // and a dangling link named like an object is still an object entry.
  stdfs::create_directory_symlink(root_, root_ / "sub" / "up1");
  stdfs::create_directory_symlink(root_ / "sub", root_ / "sub" / "deeper" / "up2");
  stdfs::create_directory_symlink(root_, root_ / "sub" / "deeper" / "up3");
  stdfs::create_symlink(root_ / "nowhere", root_ / "dangling.m");
  stdfs::create_directories(root_ / "empty");

  std::vector<std::string> expected = {"..m", "a.m", "dangling.m", "sub/d.m", "sub/deeper/e.m",
                                       "x.m/h.m"};
  EXPECT_EQ(collected_rel(), expected);
  std::uint64_t n = 5;  // counts add to what is there
  ASSERT_TRUE(count_object_files(store_.root, n));
  EXPECT_EQ(n, 5 + expected.size());

  EXPECT_TRUE(collect_object_files((root_ / "missing").string()).empty());
}

// Each folder is walked once under its real name: a link back into the root
// is an alias, whichever is listed first, and so is a further link to a folder
// outside the root already walked through another one.
TEST_F(StoreTest, WalksEnterEachFolderOnceUnderItsRealName) {
  if (os::kWindows) GTEST_SKIP() << "symbolic links: Windows gives them only with a privilege, Wine not at all";
  touch("ab/cd/x.m");
  touch(std::string(kStagingDirName) + "/half.m");
  touch("ab/" + std::string(kStagingDirName) + "/deep.m");
  for (const char* alias : {"00", "zz"}) stdfs::create_directory_symlink(root_ / "ab", root_ / alias);
  stdfs::create_directory_symlink(root_ / "ab", root_ / "ab" / "cd" / "back");
  stdfs::create_symlink(root_ / "ab" / "cd" / "x.m", root_ / "ab" / "same.m");
  const stdfs::path outside = root_.string() + "-outside";
  stdfs::create_directories(outside / "o1");
  std::ofstream(outside / "o1" / "y.m") << "y";
  stdfs::create_directory_symlink(outside, root_ / "out");
  stdfs::create_directory_symlink(outside / "o1", root_ / "ab" / "out2");
  stdfs::create_directory_symlink(outside, outside / "o1" / "loop");
  struct Cleanup {
    stdfs::path p;
    ~Cleanup() { stdfs::remove_all(p); }
  } cleanup{outside};

  ObjectWalkRules rules;
  rules.order = ObjectWalkRules::Order::ByKey;
  rules.key = [](std::string_view name) { return std::string(name); };
  rules.strict = true;
  std::vector<std::string> aliases, through;
  rules.on_alias = [&](ObjectFile& alias) { aliases.push_back(alias.rel_key); };
  // The outside folder is walked under the first link to it, "ab/out2"; the
  // link back to its parent is followed once, to meet o1 on the path again.
  EXPECT_EQ(walked(rules).value(), (std::vector<std::string>{"ab/.staging/deep.m", "ab/cd/x.m", "ab/out2/y.m"}));
  EXPECT_EQ(aliases, (std::vector<std::string>{"00/", "ab/cd/back/", "ab/out2/loop/o1/", "ab/same.m", "out/", "zz/"}));
  ASSERT_TRUE(walk_object_files(store_.root, rules, [&](ObjectFile& file) -> Result<bool> {
    if (file.through_link) through.push_back(file.rel_key);
    return true;
  }));
  EXPECT_EQ(through, (std::vector<std::string>{"ab/out2/y.m"}));
  EXPECT_EQ(collected_rel().size(), 3u);
  std::uint64_t n = 0;
  ASSERT_TRUE(count_object_files(store_.root, n));
  EXPECT_EQ(n, 3u);

  auto missing = walked(rules, root_ / "missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  stdfs::create_directory_symlink(root_ / "gone", root_ / "ab" / "cd" / "dangling");  // not a folder: skipped
  EXPECT_TRUE(walked(rules));
}

// The cost of a web of links: folders that each hold two links to the next
// one give 2^depth paths, but each folder is walked once.
TEST_F(StoreTest, AWebOfLinksIsWalkedOncePerFolder) {
  if (os::kWindows) GTEST_SKIP() << "symbolic links: Windows gives them only with a privilege, Wine not at all";
  constexpr int kDepth = 24;
  for (int i = 0; i <= kDepth; ++i) stdfs::create_directories(root_ / "web" / std::to_string(i));
  for (int i = 0; i < kDepth; ++i)
    for (const char* name : {"a", "b"})
      stdfs::create_directory_symlink(root_ / "web" / std::to_string(i + 1), root_ / "web" / std::to_string(i) / name);
  touch("web/" + std::to_string(kDepth) + "/x.m");
  std::uint64_t aliases = 0;
  ObjectWalkRules rules;
  rules.on_alias = [&](ObjectFile&) { ++aliases; };
  EXPECT_EQ(walked(rules).value(), std::vector<std::string>{"web/" + std::to_string(kDepth) + "/x.m"});
  EXPECT_EQ(aliases, 2u * kDepth);
}

// The rules of the one walk are options: the order, the staging folder, and
// what is done with an alias of a folder.
TEST_F(StoreTest, WalkRulesChooseOrderStagingAndAliases) {
  for (const char* rel : {"ab/x.m", "ab.m", "a!.m", "b.m", ".staging/s.m", "notes.txt"}) touch(rel);
  using Order = ObjectWalkRules::Order;
  ObjectWalkRules by_name, by_key, with_staging;
  by_name.order = Order::ByName;
  by_key.order = Order::ByKey;
  by_key.key = [](std::string_view name) { return "k-" + std::string(name); };
  with_staging.order = Order::ByName;
  with_staging.skip_staging = false;
  struct Case {
    const char* name;
    const ObjectWalkRules& rules;
    std::vector<std::string> expected;
  } cases[] = {
      // A folder sorts by its name alone, so "ab" comes before "ab.m".
      {"by name", by_name, {"a!.m", "ab/x.m", "ab.m", "b.m"}},
      // "k-ab/" sorts after "k-ab.m": the joined keys come out in byte order.
      {"by key", by_key, {"a!.m", "ab.m", "ab/x.m", "b.m"}},
      {"staging walked", with_staging, {".staging/s.m", "a!.m", "ab/x.m", "ab.m", "b.m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = walked(c.rules);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.expected);
  }

  std::vector<std::string> keys;
  ASSERT_TRUE(walk_object_files(root_.string(), by_key, [&](ObjectFile& file) -> Result<bool> {
    keys.push_back(file.rel_key);
    return true;
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"k-a!.m", "k-ab.m", "k-ab/k-x.m", "k-b.m"}));

  // The visitor stops the walk by answering false, and ends it with its error.
  std::vector<std::string> names;
  ASSERT_TRUE(walk_object_files(root_.string(), by_name, [&](ObjectFile& file) -> Result<bool> {
    names.push_back(file.name);
    return names.size() < 2;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"a!.m", "x.m"}));
  auto failed = walk_object_files(root_.string(), by_name, [](ObjectFile&) -> Result<bool> {
    return fail(ErrorKind::Other, "visitor failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "visitor failed");

  if (os::kWindows) return;  // symbolic links: Windows gives them only with a privilege, Wine not at all
  stdfs::create_directory_symlink(root_ / "ab", root_ / "zz");
  EXPECT_EQ(walked(by_name).value(), (std::vector<std::string>{"a!.m", "ab/x.m", "ab.m", "b.m"}));
}

}  // namespace
}  // namespace pellor
