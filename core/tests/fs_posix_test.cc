/*
 * Exercises the POSIX side of the fs helpers and the file reader against links, FIFOs, devices,
 * folders, missing parents, modes and owners. Reads must refuse what is no regular file, replacing
 * writes must put whole content under the name without following a planted link or leaving a
 * temporary file, and in-place writes must follow links and keep the file itself. Each test works
 * in its own folder under the system temp folder and removes it at the end.
 */
#include "platform/env.h"
#include "platform/file_reader.h"
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
  // Both the whole-file read and the streaming reader must refuse each path with the same text;
  // the device is reached through a symlink, so the check applies to what the link points at, not
  // to the link.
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
  ASSERT_TRUE(fs::write_file(path, "one"));
  ASSERT_TRUE(fs::write_file(path, "two"));
  EXPECT_EQ(fs::read_file(path).value(), "two");
  // A link planted at the old guessable temporary name is never followed.
  std::string decoy = (dir / "decoy").string();
  ASSERT_TRUE(fs::write_file(decoy, "keep"));
  // A symlink at path plus '.tmp' pointing at the decoy; a write that opened that name and
  // followed it would put 'three' into the decoy.
  std::filesystem::create_symlink(decoy, path + ".tmp");
  // replace(0600) also sets the new file's mode, checked below as owner read and write only.
  ASSERT_TRUE(fs::write_file(path, "three", fs::WriteOptions::replace(0600)));
  EXPECT_EQ(fs::read_file(decoy).value(), "keep");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The planted link is removed before listing, so the listing holds only what the writes left:
  // the decoy and the target, with no temporary file.
  std::filesystem::remove(path + ".tmp");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"decoy", "f"}));
  // A target in a missing folder fails and leaves nothing behind.
  EXPECT_FALSE(fs::write_file((dir / "no" / "t").string(), "four"));
  // The failed write into the missing folder leaves the existing file untouched.
  EXPECT_EQ(fs::read_file(path).value(), "three");
  std::filesystem::remove_all(dir);
}

TEST(FsTest, DurableAppendCreatesThenAppendsWholeLines) {
  auto dir = std::filesystem::temp_directory_path() / ("pellor-fs3-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "audit.log").string();
  // With durable set, the first call creates the file and the second appends to it, so both lines
  // appear in order.
  ASSERT_TRUE(fs::append_file(path, "one\n", {.durable = true}));
  ASSERT_TRUE(fs::append_file(path, "two\n", {.durable = true}));
  EXPECT_EQ(fs::read_file(path).value(), "one\ntwo\n");
  // A folder in the file's place is named; a missing folder fails with the system's text.
  std::filesystem::create_directories(dir / "sub");
  // Appending to a folder fails with a text that begins with the path and calls it a folder.
  auto on_folder = fs::append_file((dir / "sub").string(), "x\n", {.durable = true});
  ASSERT_FALSE(on_folder);
  EXPECT_EQ(on_folder.error().text, (dir / "sub").string() + ": a folder, not a regular file");
  auto missing = fs::append_file((dir / "no" / "f").string(), "x\n", {.durable = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

TEST(FsTest, InPlaceWriteGoesThroughLinksAndKeepsTheFile) {
  auto dir = std::filesystem::temp_directory_path() / ("pellor-fs4-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string target = (dir / "target").string();
  const std::string link = (dir / "link").string();
  // The target starts with 15 bytes and mode 0640; after the 3-byte in-place write it must read
  // exactly 'new', so the file is cut to the new length, not just overwritten at its front.
  ASSERT_TRUE(fs::write_file(target, "a long old text", fs::WriteOptions::replace(0640)));
  std::filesystem::create_symlink(target, link);
  struct stat before{};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  // The mode 0600 given here is not applied to an existing file: the checks below expect the link
  // still in place, the same inode and the old 0640.
  ASSERT_TRUE(fs::write_file(link, "new", fs::WriteOptions::in_place(0600)));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(fs::read_file(target).value(), "new");
  struct stat after{};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // Resolving the link gives the same canonical path as the standard library's canonical for the
  // target.
  EXPECT_EQ(fs::resolve_links(link).value(), std::filesystem::canonical(target).string());

  const std::string fresh = (dir / "fresh").string();
  // The umask is cleared around the write so a 0600 result comes from the requested mode, not from
  // the process mask; the old mask is put back straight after.
  const mode_t old_mask = ::umask(0);
  auto made = fs::write_file(fresh, "x", fs::WriteOptions::in_place(0600));
  ::umask(old_mask);
  ASSERT_TRUE(made);
  ASSERT_EQ(::stat(fresh.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  // An in-place write also succeeds on the null device, which is no regular file.
  EXPECT_TRUE(fs::write_file("/dev/null", "into nothing", fs::WriteOptions::in_place()));
  // Resolving a path that does not exist fails rather than returning the path as given.
  EXPECT_FALSE(fs::resolve_links((dir / "missing").string()));
  std::filesystem::remove_all(dir);
}

TEST(FsTest, AtomicWriteGivesTheNewFileItsOwnerBeforeItTakesTheName) {
  auto dir = std::filesystem::temp_directory_path() / ("pellor-fs5-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "f").string();
  // The process's own effective ids can be given to a file without special rights, so this part
  // runs for any user.
  const fs::FileOwner mine{static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid())};
  ASSERT_TRUE(fs::write_file(path, "one", fs::WriteOptions::replace(0640, mine)));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Giving the file to other ids needs root, so this part runs only as root; otherwise the file
  // keeps 'one'.
  if (::geteuid() == 0) {
    ASSERT_TRUE(fs::write_file(path, "two", fs::WriteOptions::replace(0604, fs::FileOwner{65534, 65534})));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
  }
  EXPECT_EQ(fs::read_file(path).value(), ::geteuid() == 0 ? "two" : "one");
  // Exactly one entry remains in the folder: the target, with no temporary file from either write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellor
