/*
 * Checks that list_spool_files returns the full paths of the entries whose names end in lowercase
 * .spool after at least one byte, sorted by the raw bytes of the name, and that count_spool_files
 * returns the same count. Such an entry is included even when it is a folder.
 */
#include "spool.h"

#include "platform/target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace pellor {
namespace {

namespace stdfs = std::filesystem;

TEST(SpoolTest, ListsExactlyTheSpoolRecordsInNameByteOrder) {
  auto dir = stdfs::temp_directory_path() / ("pellor-spool-" + std::to_string(std::random_device{}()));
  stdfs::create_directories(dir);
  // .spool, a.spool.tmp, c.SPOOL and a.spool. are excluded, while ..spool qualifies: the suffix
  // must end the name and follow at least one byte.
  for (const char* name : {"b.spool", "a.spool", "a.spool.tmp", "c.SPOOL", ".spool", "notes.txt",
                           "B.spool", "..spool", "a.spoo", "a.spool.", "ab.spool"})
    std::ofstream(dir / name) << "r";
  stdfs::create_directories(dir / "x.spool");  // counted; reading it fails later
  // Filter names: counter 10 sorts before counter 9 within one nanosecond.
  const std::string t = "0000000000000000000000000000abcd-42-";
  std::ofstream(dir / (t + "9.spool")) << "r";
  std::ofstream(dir / (t + "10.spool")) << "r";

  std::vector<std::string> expected;
  // Byte order puts '.' before digits, digits before 'B', and 'B' before 'a'; so counter 10
  // precedes counter 9.
  for (const std::string& name : {std::string("..spool"), t + "10.spool", t + "9.spool",
                                 std::string("B.spool"), std::string("a.spool"),
                                 std::string("ab.spool"), std::string("b.spool"),
                                 std::string("x.spool")})
    // Names that differ only in case are one file on Windows.
    if (!(os::kWindows && name == "B.spool")) expected.push_back((dir / name).string());
  EXPECT_EQ(list_spool_files(dir.string()), expected);
  EXPECT_EQ(count_spool_files(dir.string()), expected.size());

  // A missing path and a path to a plain file both give an empty list and a zero count.
  for (const auto& missing : {dir / "missing", dir / "notes.txt"}) {
    EXPECT_TRUE(list_spool_files(missing.string()).empty());
    EXPECT_EQ(count_spool_files(missing.string()), 0u);
  }
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace pellor
