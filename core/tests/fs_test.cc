/*
 * Checks two portable file helpers: a read of a FIFO fails at once with 'not a regular file'
 * instead of waiting for a writer, and write_file_atomic replaces a file whole, leaves no '.tmp'
 * file beside it, and keeps the old content when its given temporary name lies in a missing
 * folder.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace pellor {
namespace {

TEST(FsTest, ReadFileRefusesFifoWithoutBlocking) {
  auto dir = std::filesystem::temp_directory_path() / ("pellor-fs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string fifo = (dir / "x.m").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = fs::read_file(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "not a regular file");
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

}  // namespace
}  // namespace pellor
