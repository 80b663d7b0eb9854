/*
 * Checks that an append which runs out of room partway leaves the file as it was before that
 * append, so no cut line remains and the next append follows the last whole line.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/fs.h"

namespace pellor {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Caps the size of files this process may write, as a full disk would, for one scope.
class FileSizeCap {
 public:
  // SIGXFSZ is ignored so that writing past the limit makes the write call fail with an error
  // instead of ending the process; only the soft limit is lowered, the hard one is kept.
  explicit FileSizeCap(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit capped = saved_;
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(AppendFile, ShortWriteLeavesNoCutLine) {
  stdfs::path dir = stdfs::temp_directory_path() / ("pellor-append-" + std::to_string(std::random_device{}()));
  stdfs::create_directories(dir);
  std::string path = (dir / "catalog.tsv").string();
  ASSERT_TRUE(fs::append_file(path, "line one\n"));
  {
    FileSizeCap cap(14);  // room for five more bytes only
    auto s = fs::append_file(path, "line two is long\n");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "File too large (os error 27)");
  }
  // None of the failed append stays, though 5 of its 17 bytes would have fit under the cap beside
  // the 9 already there.
  EXPECT_EQ(slurp(path), "line one\n");
  ASSERT_TRUE(fs::append_file(path, "line three\n"));
  EXPECT_EQ(slurp(path), "line one\nline three\n");
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace pellor
