#include "fault_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "platform/fs.h"
#include "sha256.h"
#include "store.h"

namespace pellor {
namespace {

namespace stdfs = std::filesystem;
using testing::FaultEnv;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below `root` with its bytes, by relative name.
std::vector<std::pair<std::string, std::string>> tree(const stdfs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.emplace_back(e.path().lexically_relative(root).generic_string(), slurp(e.path()));
  std::sort(out.begin(), out.end());
  return out;
}

ObjectStore store_at(const std::string& root, Env& env) {
  ObjectStore store;
  store.root = root;
  store.env = &env;
  return store;
}

class FaultEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = stdfs::temp_directory_path() / ("pellor-faultenv-" + std::to_string(std::random_device{}()));
    stdfs::create_directories(base_);
  }
  void TearDown() override { stdfs::remove_all(base_); }

  // A fresh archive folder of its own for each run.
  std::string fresh_root() {
    stdfs::path root = base_ / std::to_string(++runs_);
    stdfs::create_directories(root);
    return root.string();
  }

  // `body` once for every call number from 1 to calls + 1 (the cut after the last
  // call), with a fault there and then with the power cut there, each on a fresh
  // archive folder and store handle.
  void at_every_call(std::uint64_t calls, const std::function<void(FaultEnv&, ObjectStore&, bool crash)>& body) {
    for (bool crash : {false, true}) {
      for (std::uint64_t n = 1; n <= calls + 1; ++n) {
        SCOPED_TRACE((crash ? "crash at call " : "fault at call ") + std::to_string(n));
        FaultEnv env;
        ObjectStore store = store_at(fresh_root(), env);
        if (crash) {
          env.crash_at(FaultEnv::kAll, n);
        } else {
          env.fail_nth(FaultEnv::kAll, n, Error{ErrorKind::Other, "injected", 5});
        }
        body(env, store, crash);
      }
    }
  }

  stdfs::path base_;
  int runs_ = 0;
};

TEST_F(FaultEnvTest, APowerCutKeepsWhatWasFlushedAndDropsTheRest) {
  FaultEnv env;
  const std::string dir = fresh_root();
  const std::string kept = fs::join_path(dir, "kept"), loose = fs::join_path(dir, "loose");
  ASSERT_TRUE(env.write_file(kept, "durable", fs::WriteOptions::replace()));
  // Written but never flushed: neither its bytes nor its name survive.
  {
    auto f = env.open(loose, {.access = fs::OpenOptions::Access::Write, .create = fs::OpenOptions::Create::New});
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write_all("lost"));
  }
  // An overwrite of a flushed file without a flush of its own goes too.
  {
    auto f = env.open(kept, {.access = fs::OpenOptions::Access::Write});
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write_all("DURA"));
  }
  env.crash_at(FaultEnv::kAll, 1);
  EXPECT_FALSE(env.remove_file(kept));  // the power is gone: nothing happens any more
  ASSERT_TRUE(env.crashed());
  ASSERT_TRUE(env.recover());
  EXPECT_EQ(tree(dir), (std::vector<std::pair<std::string, std::string>>{{"kept", "durable"}}));
}

TEST_F(FaultEnvTest, PicksTheSameCallForTheSameSeed) {
  for (std::uint64_t seed : {1ull, 42ull, 0xfeedull}) {
    std::uint64_t n = FaultEnv::pick(seed, 37);
    EXPECT_EQ(n, FaultEnv::pick(seed, 37));
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 37u);
  }
  EXPECT_EQ(FaultEnv::pick(7, 0), 0u);
}

// The store under every single fault and every crash point, the power cut after
// it returned included (the call after the last): the object is whole or absent,
// an object reported stored survives the cut, and the next store completes it.
TEST_F(FaultEnvTest, StoreLeavesEveryObjectWholeOrAbsent) {
  const std::string record = "Subject: faults\r\n\r\nbody\r\n";
  const std::string digest = sha256_hex(record);
  std::uint64_t calls = 0;
  {
    FaultEnv env;
    ObjectStore store = store_at(fresh_root(), env);
    ASSERT_TRUE(store_object(store, digest, record));
    calls = env.calls();
  }
  ASSERT_GT(calls, 5u);
  at_every_call(calls, [&](FaultEnv& env, ObjectStore& store, bool) {
    auto outcome = store_object(store, digest, record);
    ASSERT_TRUE(env.recover());  // the power goes now, if it has not yet
    auto path = object_path(store.root, digest);
    ASSERT_TRUE(path);
    if (outcome) {
      EXPECT_EQ(slurp(*path), record);  // reported stored, so it is on disk
    } else if (stdfs::exists(*path)) {
      EXPECT_EQ(slurp(*path), record);  // no partial object under its name
    }
    FaultEnv healthy;
    store.env = &healthy;
    ASSERT_TRUE(store_object(store, digest, record));
    auto back = read_object(store, digest);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);
  });
}

// One store handle over several records, as a pass uses it: folders it flushed once
// are not flushed for every record, so whatever a cut or a fault falls on, each
// record reported stored (a failed one is tried once more at once) must survive
// the power cut that follows.
TEST_F(FaultEnvTest, RecordsStoredOneAfterAnotherSurviveEveryCutAndFault) {
  struct Item {
    std::string record, digest;
  };
  std::vector<Item> items;
  // Two records share a leaf folder's fan-out folder, one comes again, one opens a new fan-out folder.
  for (auto [prefix, n] : {std::pair{"aaaa", 0}, {"aabb", 1}, {"aaaa", 0}, {"bbcc", 3}, {"aacc", 4}}) {
    std::string record = "Subject: r" + std::to_string(n) + "\r\n\r\nbody\r\n";
    items.push_back({record, prefix + sha256_hex(record).substr(4)});
  }
  auto store_all = [&](ObjectStore& store, bool retry) {
    std::vector<size_t> reported;
    for (size_t i = 0; i < items.size(); ++i) {
      bool ok = static_cast<bool>(store_object(store, items[i].digest, items[i].record));
      if (!ok && retry) ok = static_cast<bool>(store_object(store, items[i].digest, items[i].record));
      if (ok) reported.push_back(i);
    }
    return reported;
  };
  std::uint64_t calls = 0;
  {
    FaultEnv env;
    ObjectStore store = store_at(fresh_root(), env);
    ASSERT_EQ(store_all(store, false).size(), items.size());
    calls = env.calls();
  }
  at_every_call(calls, [&](FaultEnv& env, ObjectStore& store, bool crash) {
    auto reported = store_all(store, !crash);
    ASSERT_TRUE(env.recover());
    if (!crash) {
      EXPECT_EQ(reported.size(), items.size());
    }
    for (size_t i : reported) {
      auto path = object_path(store.root, items[i].digest);
      ASSERT_TRUE(path);
      EXPECT_EQ(slurp(*path), items[i].record) << "record " << i;
    }
  });
}

// Folders the store makes on the way to its root are flushed into their parents
// before a record counts as stored; a flush that failed is made by the next store
// (base/new into base here), and then never again.
TEST_F(FaultEnvTest, FoldersMadeForTheRootAreFlushedIntoTheirParentsAgainAfterAFailure) {
  const std::string record = "Subject: first\r\n\r\nbody\r\n";
  const std::string digest = sha256_hex(record);
  const std::string base = fresh_root();
  FaultEnv env;
  ObjectStore store = store_at(fs::join_path(fs::join_path(base, "new"), "archive"), env);
  env.fail_nth(FaultEnv::kSync, 1, Error{ErrorKind::Other, "injected", 5});
  EXPECT_FALSE(store_object(store, digest, record));
  auto flushes_of_one_store = [&] {
    env.fail_nth(FaultEnv::kSync, 0, Error{});
    EXPECT_TRUE(store_object(store, digest, record));
    return env.calls();
  };
  const std::uint64_t retrying = flushes_of_one_store();
  const std::uint64_t settled = flushes_of_one_store();
  EXPECT_GT(retrying, settled);
  EXPECT_EQ(flushes_of_one_store(), settled);
  // Without the retried flush the power cut would take base/new with the object in it.
  ASSERT_TRUE(env.recover());
  EXPECT_EQ(slurp(object_path(store.root, digest).value()), record);
}

// A process whose flush of the folder holding a new root failed may end before
// it retries: the next process's handle flushes that folder once itself.
TEST_F(FaultEnvTest, TheNextHandleFlushesTheFolderHoldingARootAnEarlierOneMade) {
  const std::string record = "Subject: first\r\n\r\nbody\r\n";
  const std::string digest = sha256_hex(record);
  const std::string root = fs::join_path(fresh_root(), "archive");
  FaultEnv env;
  {
    ObjectStore first = store_at(root, env);
    env.fail_nth(FaultEnv::kSync, 1, Error{ErrorKind::Other, "injected", 5});
    EXPECT_FALSE(store_object(first, digest, record));
  }
  env.fail_nth(FaultEnv::kSync, 0, Error{});
  ObjectStore next = store_at(root, env);
  EXPECT_TRUE(store_object(next, digest, record));
  ASSERT_TRUE(env.recover());
  EXPECT_EQ(slurp(object_path(root, digest).value()), record);
}

TEST_F(FaultEnvTest, ACrashReplaysToTheSameFiles) {
  const std::string record = "Subject: replay\r\n\r\nbody\r\n";
  std::uint64_t calls = 0;
  {
    FaultEnv env;
    ObjectStore store = store_at(fresh_root(), env);
    ASSERT_TRUE(store_object(store, sha256_hex(record), record));
    calls = env.calls();
  }
  for (std::uint64_t seed : {3ull, 11ull, 2026ull}) {
    std::vector<std::vector<std::pair<std::string, std::string>>> results;
    for (int run = 0; run < 2; ++run) {
      FaultEnv env;
      const std::string root = fresh_root();
      ObjectStore store = store_at(root, env);
      env.crash_at(FaultEnv::kAll, FaultEnv::pick(seed, calls));
      (void)store_object(store, sha256_hex(record), record);
      ASSERT_TRUE(env.recover());
      auto files = tree(root);
      // Private file names differ from run to run; what lies where does not.
      for (auto& [name, bytes] : files)
        if (name.ends_with(".tmp")) name = ".staging/<private>";
      results.push_back(std::move(files));
    }
    EXPECT_EQ(results[0], results[1]) << "seed " << seed;
  }
}

}  // namespace
}  // namespace pellor
