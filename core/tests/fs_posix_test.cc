#include "platform/durable_append.h"
#include "platform/file_reader.h"
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace pellor {
namespace {

TEST(FsTest, ReadFileRefusesWhatIsNoRegularFile) {
  auto dir = std::filesystem::temp_directory_path() / ("pellor-fs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A FIFO would block the reader; a device planted under a spool name would be read forever.
  std::string fifo = (dir / "x.m").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string device = (dir / "zero.spool").string();
  std::filesystem::create_symlink("/dev/zero", device);
  for (const std::string& path : {fifo, device}) {
    auto r = fs::read_file(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text, "not a regular file") << path;
    auto reader = fs::FileReader::open(path);
    ASSERT_FALSE(reader) << path;
    EXPECT_EQ(reader.error().text, "not a regular file") << path;
  }
  std::filesystem::remove_all(dir);
}

TEST(FsTest, AtomicWriteReplacesWholeAndLeavesNoTemp) {
  auto dir = std::filesystem::temp_directory_path() / ("pellor-fs2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f").string();
  ASSERT_TRUE(fs::write_file_atomic(path, "one"));
  ASSERT_TRUE(fs::write_file_atomic(path, "two"));
  EXPECT_EQ(fs::read_file(path).value(), "two");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // A temp name in a missing folder fails and leaves the old file as it was.
  EXPECT_FALSE(fs::write_file_atomic(path, (dir / "no" / "t").string(), "three"));
  EXPECT_EQ(fs::read_file(path).value(), "two");
  std::filesystem::remove_all(dir);
}

TEST(FsTest, DurableAppendCreatesThenAppendsWholeLines) {
  auto dir = std::filesystem::temp_directory_path() / ("pellor-fs3-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "audit.log").string();
  ASSERT_TRUE(fs::append_file_durable(path, "one\n"));
  ASSERT_TRUE(fs::append_file_durable(path, "two\n"));
  EXPECT_EQ(fs::read_file(path).value(), "one\ntwo\n");
  // A folder in the file's place, and a missing folder, fail with the system's text.
  std::filesystem::create_directories(dir / "sub");
  auto on_folder = fs::append_file_durable((dir / "sub").string(), "x\n");
  ASSERT_FALSE(on_folder);
  EXPECT_EQ(on_folder.error().text, "Is a directory (os error 21)");
  auto missing = fs::append_file_durable((dir / "no" / "f").string(), "x\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellor
