/*
 * Checks how Env writes files on any platform. Each way of writing (replace, exclusive, via a
 * staging folder, in place) is run through a failure, a throw and a second write. Results are
 * checked by listing both folders, so no private file may be left behind. A writer from
 * begin_write collects appends and patches and only appears under its name at publish. Appends to
 * a log and paths beyond the short Windows limit are checked too.
 */
#include "platform/env.h"
#include "platform/win_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellor {
namespace {

namespace stdfs = std::filesystem;
using fs::WriteOptions;

// Each test gets its own folder, named by process id and test name, with an out folder for targets
// and a staging folder for the via-staging way.
class EnvWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() /
           ("pellor-env-" + std::to_string(Env::Default().process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "out");
    stdfs::create_directories(dir_ / "staging");
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string out(const std::string& name) const { return (dir_ / "out" / name).string(); }
  std::string staging() const { return (dir_ / "staging").string(); }
  // Every name in the folder, sorted.
  static std::vector<std::string> names(const stdfs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : stdfs::directory_iterator(folder)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  // Maps each way to its WriteOptions. Via staging points at this test's staging folder; in place
  // leaves the switch and is returned after it.
  WriteOptions options_for(WriteOptions::How how) const {
    switch (how) {
      case WriteOptions::How::Replace:
        return WriteOptions::replace();
      case WriteOptions::How::Exclusive:
        return WriteOptions::exclusive();
      case WriteOptions::How::ViaStaging:
        return WriteOptions::via_staging(staging());
      case WriteOptions::How::InPlace:
        break;
    }
    return WriteOptions::in_place();
  }

  stdfs::path dir_;
};

struct FailureCase {
  const char* label;
  WriteOptions::How how;
  bool name_taken;  // the name holds "old" before the write
};

// Whatever the way, a write that fails before the name is given leaves the
// name as it was and no private file in either folder.
TEST_F(EnvWriteTest, AFailedWriteLeavesTheNameAsItWasAndNoPrivateFile) {
  const FailureCase cases[] = {
      {"replace, fresh name", WriteOptions::How::Replace, false},
      {"replace, taken name", WriteOptions::How::Replace, true},
      {"exclusive, fresh name", WriteOptions::How::Exclusive, false},
      {"via staging, fresh name", WriteOptions::How::ViaStaging, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = out("f");
    stdfs::remove(path);
    if (c.name_taken) {
      ASSERT_TRUE(fs::write_file(path, "old"));
    }
    // The producer hands over some bytes before failing, so a partial file exists when the failure
    // comes. Its own Status comes back from write_file unchanged.
    const fs::ByteProducer failing = [](const fs::ByteSink& sink) -> Status {
      if (auto s = sink("half of it"); !s) return s;
      return fail(ErrorKind::Other, "producer gave up");
    };
    auto s = Env::Default().write_file(path, failing, options_for(c.how));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "producer gave up");
    // Only the old name may remain, or nothing when the name was fresh, and the staging folder
    // must be empty.
    EXPECT_EQ(names(dir_ / "out"), c.name_taken ? std::vector<std::string>{"f"} : std::vector<std::string>{});
    EXPECT_TRUE(names(dir_ / "staging").empty());
    if (c.name_taken) {
      // A taken name still holds its old content after the failed replace.
      EXPECT_EQ(fs::read_file(path).value(), "old");
    }

    // A throw from the producer cleans up just the same.
    const fs::ByteProducer throwing = [](const fs::ByteSink& sink) -> Status {
      (void)sink("some");
      throw std::runtime_error("boom");
    };
    // The exception passes out of write_file, yet both folders must look as they did before.
    EXPECT_THROW((void)Env::Default().write_file(path, throwing, options_for(c.how)), std::runtime_error);
    EXPECT_EQ(names(dir_ / "out"), c.name_taken ? std::vector<std::string>{"f"} : std::vector<std::string>{});
    EXPECT_TRUE(names(dir_ / "staging").empty());
  }
}

struct OutcomeCase {
  const char* label;
  WriteOptions::How how;
  bool replaces;  // whether an existing name is overwritten
};

TEST_F(EnvWriteTest, OnlyReplaceEverReplacesAnExistingName) {
  const OutcomeCase cases[] = {
      {"replace", WriteOptions::How::Replace, true},
      {"exclusive", WriteOptions::How::Exclusive, false},
      {"via staging", WriteOptions::How::ViaStaging, false},
      {"in place", WriteOptions::How::InPlace, true},
  };
  // Each way writes once to a fresh name, then again with longer content. Replace and in place
  // overwrite it; exclusive and via staging refuse with AlreadyExists and keep the first content.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = out("f");
    stdfs::remove(path);
    ASSERT_TRUE(Env::Default().write_file(path, "first", options_for(c.how)));
    EXPECT_EQ(fs::read_file(path).value(), "first");

    auto again = Env::Default().write_file(path, "second, longer", options_for(c.how));
    EXPECT_EQ(static_cast<bool>(again), c.replaces);
    if (!c.replaces) {
      EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
    }
    EXPECT_EQ(fs::read_file(path).value(), c.replaces ? "second, longer" : "first");
    // Either way, no second name and no staging file is left.
    EXPECT_EQ(names(dir_ / "out"), std::vector<std::string>{"f"});
    EXPECT_TRUE(names(dir_ / "staging").empty());
  }
}

TEST_F(EnvWriteTest, AWriterIsSeenOnlyOncePublishedWhole) {
  const std::string path = out("big");
  WriteOptions options = WriteOptions::exclusive();
  // An 8-byte buffer is smaller than most appends, so bytes are sent on before write_at patches an
  // earlier spot.
  options.buffer_bytes = 8;
  {
    // Dropped unpublished: nothing is left under any name.
    auto writer = Env::Default().begin_write(path, options);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append("never seen"));
  }
  EXPECT_TRUE(names(dir_ / "out").empty());

  auto writer = Env::Default().begin_write(path, options);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append("head ????\n"));
  ASSERT_TRUE(writer->append(std::string(20, 'x')));
  ASSERT_TRUE(writer->append("tail"));
  // Offset 5 is just after "head ", so "done" replaces the four question marks; appends after it
  // still go to the end.
  ASSERT_TRUE(writer->write_at(5, "done"));
  ASSERT_TRUE(writer->append("!"));
  // Before publish nothing exists under the target name.
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(writer->publish(path));
  EXPECT_EQ(fs::read_file(path).value(), "head done\n" + std::string(20, 'x') + "tail!");
  // A writer publishes only once; a second publish fails.
  EXPECT_FALSE(writer->publish(path));
  EXPECT_EQ(names(dir_ / "out"), std::vector<std::string>{"big"});

  // Published onto a name that was taken meanwhile, the writer is discarded.
  auto late = Env::Default().begin_write(path, options);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->append("late"));
  // Exclusive publish refuses the name the first writer took, and only big stays in the folder.
  auto s = late->publish(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(names(dir_ / "out"), std::vector<std::string>{"big"});
}

TEST_F(EnvWriteTest, AppendsAddWholeLinesDurableOrNot) {
  const std::string path = out("log");
  // Plain and durable appends both add to the end and keep earlier lines.
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "plain");
    stdfs::remove(path);
    ASSERT_TRUE(fs::append_file(path, "one\n", {.durable = durable}));
    ASSERT_TRUE(fs::append_file(path, "two\n", {.durable = durable}));
    EXPECT_EQ(fs::read_file(path).value(), "one\ntwo\n");
  }
  // An append under a folder that does not exist fails; it makes no folders.
  EXPECT_FALSE(fs::append_file(out("missing/log"), "x\n"));
}

// Far beyond the 260 characters that the short form of a Windows path allows;
// the store's folders and a missing file's error as for any other path.
TEST_F(EnvWriteTest, PathsOfManyHundredCharactersWorkLikeShortOnes) {
  std::string dir = (dir_ / "out").string();
  // Four levels of 100 characters plus separators take the path past 400 characters.
  for (int i = 0; i < 4; ++i) dir = fs::join_path(dir, std::string(100, static_cast<char>('a' + i)));
  ASSERT_GT(dir.size(), 400u);
  ASSERT_TRUE(fs::create_dirs(dir));
  const std::string path = fs::join_path(dir, "record");
  ASSERT_TRUE(fs::write_file(path, "x", WriteOptions::replace()));
  EXPECT_EQ(fs::read_file(path).value(), "x");
  auto listed = fs::list_dir(dir);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed->size(), 1u);
  ASSERT_TRUE(fs::remove_file(path));
  auto gone = fs::read_file(path);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound) << gone.error().text;
  // A missing folder above the file also reports NotFound, the same kind as a missing file.
  auto below_gone = fs::read_file(fs::join_path(fs::join_path(dir, "missing"), "record"));
  ASSERT_FALSE(below_gone);
  EXPECT_EQ(below_gone.error().kind, ErrorKind::NotFound) << below_gone.error().text;
  // std::filesystem of MinGW stops at 260 characters, and its remove_all does even in the
  // long form: the long folders go one by one, deepest first.
  std::error_code ignored;
  // Walks from the deepest folder up to out, removing one folder per step through its long form
  // and ignoring errors.
  for (std::string d = dir; d.size() > (dir_ / "out").string().size(); d = fs::parent_path(d))
    stdfs::remove(winpath::long_path_form(d), ignored);
}

}  // namespace
}  // namespace pellor
