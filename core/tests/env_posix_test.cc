#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/env.h"
#include "platform/temp_name.h"

namespace pellor {
namespace {

namespace stdfs = std::filesystem;
using fs::OpenOptions;

struct OpenCase {
  const char* label;
  const char* name;  // in the test folder: "file", "link" (to file), "fifo", "dir"
  OpenOptions options;
  bool opens;
  ErrorKind kind;  // of the refusal
};

// The refusals are there when asked for and only then: without them a link is
// followed and a FIFO opens (without waiting for a writer).
TEST(EnvOpenTest, LinksAndOtherNonRegularFilesAreRefusedOnlyWhenAsked) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("pellor-env-open-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "dir");
  ASSERT_TRUE(fs::write_file((dir / "file").string(), "bytes"));
  stdfs::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const OpenOptions plain{};
  const OpenOptions no_links{.refuse_links = true};
  const OpenOptions regular{.regular_only = true};
  const OpenOptions waitless{.no_wait = true};
  const OpenCase cases[] = {
      {"file, no links", "file", no_links, true, ErrorKind::Other},
      {"link followed", "link", plain, true, ErrorKind::Other},
      {"link refused", "link", no_links, false, ErrorKind::InvalidInput},
      {"link to a regular file, regular only", "link", regular, true, ErrorKind::Other},
      {"fifo without waiting", "fifo", waitless, true, ErrorKind::Other},
      {"fifo refused", "fifo", regular, false, ErrorKind::InvalidInput},
      {"folder refused", "dir", regular, false, ErrorKind::Other},
      {"missing", "absent", plain, false, ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto file = Env::Default().open((dir / c.name).string(), c.options);
    ASSERT_EQ(static_cast<bool>(file), c.opens);
    if (!c.opens) {
      EXPECT_EQ(file.error().kind, c.kind) << file.error().text;
      continue;
    }
    if (std::string(c.name) == "fifo") continue;
    char buf[16];
    auto n = (*file)->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "bytes");
  }
  stdfs::remove_all(dir);
}

// A private file is never made through a link planted under its name, and a
// new one never takes the umask's word for its mode.
TEST(EnvOpenTest, NewFilesNeverFollowALinkAndGetExactlyTheirMode) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("pellor-env-new-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  stdfs::create_symlink(dir / "elsewhere", dir / "planted");
  auto planted = Env::Default().open((dir / "planted").string(),
                                     {.access = OpenOptions::Access::Write, .create = OpenOptions::Create::New});
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().kind, ErrorKind::AlreadyExists);
  EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));

  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(fs::write_file((dir / "shared").string(), "x", fs::WriteOptions::exclusive(0644)));
  ::umask(old_mask);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  stdfs::remove_all(dir);
}

// Only what a writer that is gone left before the start goes: a live
// writer's file, a fresh one, a link and other names stay.
TEST(StaleTempTest, RemovesOnlyOldFilesOfWritersThatAreGone) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("pellor-stale-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child), live = std::to_string(::getpid());
  const std::string hex = "0123456789abcdef";
  auto make = [&](const std::string& name, bool old) {
    std::string path = (dir / name).string();
    EXPECT_TRUE(fs::write_file(path, "x"));
    if (old) {
      utimbuf t{1000, 1000};
      ::utime(path.c_str(), &t);
    }
    return path;
  };
  const std::string stale = make("catalog.tsv." + gone + "-" + hex + ".tmp", true);
  make("catalog.tsv." + gone + "-" + hex.substr(1) + "0.tmp", false);  // written after the start
  make("next.manifest." + live + "-" + hex + ".tmp", true);            // its writer runs
  make("notes." + gone + "-xyz.tmp", true);                            // no private name
  stdfs::create_symlink(stale, dir / ("f." + gone + "-fedcba9876543210.tmp"));
  const auto start = static_cast<std::int64_t>(Env::Default().unix_time_nanos() / 1000000000ull) - 60;
  auto removed = remove_stale_temp_files(Env::Default(), dir.string(), start);
  EXPECT_EQ(removed, std::vector<std::string>{stale});
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), {}), 4);
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace pellor
