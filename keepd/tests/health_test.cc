#include "health.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/os.h"
#include "platform/target.h"
#include "store.h"

namespace pellor::keepd {
namespace {

TEST(HealthTest, FormatByteSize) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: the tie goes to the even digit
      {1331, "1.3 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // unit chosen before rounding
      {1048576, "1.0 MB"},
      {3u * 1024 * 1024 * 1024 + 512u * 1024 * 1024, "3.5 GB"},
      {1ull << 40, "1.0 TB"},
      {1ull << 50, "1024.0 TB"},  // nothing above TB
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
}

TEST(HealthTest, LinesOfAFreshAndOfAPopulatedArchive) {
  HealthFigures fresh;
  fresh.spool_pending = 3;
  fresh.verify_interval_secs = 3600;
  EXPECT_EQ(format_health_lines(fresh), (std::vector<std::string>{
                                            "archived=0",
                                            "indexed=0",
                                            "newest_mail=none",
                                            "oldest_mail=none",
                                            "storage_on_disk=0 B (0 bytes)",
                                            "storage_messages=0 B (0 bytes)",
                                            "spool_pending=3",
                                            "index_lag=0",
                                            "manifests=none",
                                            "last_check_age_secs=never",
                                            "integrity_check_overdue=true",
                                            "encrypted=false",
                                            "last_check=never",
                                            "last_alert=none",
                                        }));

  HealthFigures f;
  f.archived = 5;
  f.indexed = 7;  // more catalog records than objects, e.g. after a purge without reindex
  f.newest_captured = 1772753400;  // 2026-03-05 23:30 UTC
  f.oldest_captured = 86399;
  f.disk_bytes = 1536;
  f.message_bytes = 1023;
  f.manifest_loaded = true;
  f.age_secs = 42;
  f.verify_interval_secs = 3600;
  f.encrypted = true;
  f.last_check = "ok (manifest #9, 2026-03-06 00:00 UTC)";
  f.last_alert = "TAMPER SUSPECTED changed=1 removed=0 (manifest #8, 2026-03-05 23:00 UTC)";
  EXPECT_EQ(format_health_lines(f), (std::vector<std::string>{
                                        "archived=5",
                                        "indexed=7",
                                        "newest_mail=2026-03-05 23:30 UTC",
                                        "oldest_mail=1970-01-01 23:59 UTC",
                                        "storage_on_disk=1.5 KB (1536 bytes)",
                                        "storage_messages=1023 B (1023 bytes)",
                                        "spool_pending=0",
                                        "index_lag=-2",
                                        "manifests=yes",
                                        "last_check_age_secs=42",
                                        "integrity_check_overdue=false",
                                        "encrypted=true",
                                        "last_check=ok (manifest #9, 2026-03-06 00:00 UTC)",
                                        "last_alert=TAMPER SUSPECTED changed=1 removed=0 (manifest #8, 2026-03-05 23:00 UTC)",
                                    }));
}

TEST(HealthTest, CatalogFigures) {
  struct Case {
    const char* text;
    std::uint64_t newest, oldest, bytes;
  } cases[] = {
      {"", 0, 0, 0},
      {"d\t200\t10\tf\tt\ts\tid\tcase\tbrief\r\nd\t100\t5\tf\n", 200, 100, 15},
      // Capture 0, empty or not a number: size counts, span does not move.
      {"d\t0\t7\nd\t\t8\nd\tx\t9\nd\t300\t1", 300, 300, 25},
      {"d\t+50\t+2\n", 50, 50, 2},
      {"d\t50\n\nonly\n", 0, 0, 0},                            // fewer than three fields
      {"d\t50\t18446744073709551616\n", 50, 50, 0},           // overflow counts as 0
      {"d\t50\t 3\n", 50, 50, 0},                              // blanks are not digits
      {"d\t70\t4\r\r\nd\t60\t4\r", 70, 60, 0},  // only one CR, and only before an LF, goes
  };
  for (const auto& c : cases) {
    CatalogFigures f = scan_catalog_figures(c.text);
    EXPECT_EQ(f.newest_captured, c.newest) << c.text;
    EXPECT_EQ(f.oldest_captured, c.oldest) << c.text;
    EXPECT_EQ(f.message_bytes, c.bytes) << c.text;
  }
}

// The catalog is read a block at a time: figures over many blocks are those of the whole text.
TEST(HealthTest, CatalogFiguresOfALargeCatalogAreThoseOfItsText) {
  namespace sfs = std::filesystem;
  sfs::path root = sfs::temp_directory_path() / ("pellor-health-cat-" + std::to_string(os::process_id()));
  sfs::remove_all(root);
  Config config;
  config.archive_dir = (root / "archive").string();
  config.index_dir = (root / "index").string();
  config.spool_dir = (root / "spool").string();
  config.manifest_dir = (root / "integrity").string();
  sfs::create_directories(root / "index");
  std::string text;
  // The newest capture first, then lines of capture 0 and short lines, the oldest in the last block.
  text += "n\t2000000000\t11\tf\tt\ts\td\tm\tc\tbrief\n";
  for (int i = 0; i < 40000; ++i) {
    text += "d" + std::to_string(i) + "\t" + std::to_string(1500000000 + i % 977) + "\t" + std::to_string(i % 13) +
            "\tfrom\tto\tsubject\tdate\tid\tcase\tbeleg\r\n";
    if (i % 1000 == 0) text += "z\t0\t5\nshort\t9\n";
  }
  text += "o\t1000000000\t3\tf\tt\ts\td\tm\tc";  // no LF at the end
  ASSERT_GT(text.size(), 2u << 20);  // more than two read pieces
  std::ofstream(root / "index" / "catalog.tsv", std::ios::binary) << text;

  Console console = Console::capture();
  auto f = gather_health_figures(config, console);
  ASSERT_TRUE(f) << f.error().error.text;
  CatalogFigures whole = scan_catalog_figures(text);
  EXPECT_EQ(f->newest_captured, 2000000000u);
  EXPECT_EQ(f->oldest_captured, 1000000000u);
  EXPECT_EQ(f->message_bytes, whole.message_bytes);
  EXPECT_EQ(f->indexed, 40002u);
  sfs::remove_all(root);
}

TEST(HealthTest, AgeAndOverdue) {
  const std::uint64_t now = 1'000'000'000'500'000'000ull;  // 1e9 s and a half
  EXPECT_EQ(manifest_age_secs(1'000'000'000, now), 0u);
  EXPECT_EQ(manifest_age_secs(999'992'800, now), 7200u);
  EXPECT_EQ(manifest_age_secs(1'000'000'001, now), std::nullopt);

  struct Case {
    std::optional<std::uint64_t> age;
    bool loaded;
    std::uint64_t interval;
    bool overdue;
  } cases[] = {
      {std::nullopt, false, 3600, true},
      {std::nullopt, true, 3600, false},  // manifest dated in the future
      {0, false, 0, false},
      {1, true, 0, true},
      {7200, true, 3600, false},
      {7201, true, 3600, true},
      {7201, false, 3600, true},
      {UINT64_MAX, true, 1ull << 63, false},  // doubling saturates
      {UINT64_MAX, true, (1ull << 63) - 1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(integrity_check_overdue(c.age, c.loaded, c.interval), c.overdue)
        << (c.age ? std::to_string(*c.age) : "none") << " " << c.loaded << " " << c.interval;
}

TEST(HealthTest, SumObjectFileSizesCountsOnlyDotMFiles) {
  if (os::kWindows) GTEST_SKIP() << "symbolic links: Windows gives them only with a privilege, Wine not at all";
  namespace sfs = std::filesystem;
  sfs::path root = sfs::temp_directory_path() / ("pellor-health-" + std::to_string(os::process_id()));
  sfs::remove_all(root);
  auto put = [&](const std::string& rel, size_t n) {
    sfs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << std::string(n, 'x');
  };
  put("ab/cd/abcd.m", 10);
  put("ab/ef/abef.m", 20);
  put("ab/cd/abcd.m.tmp", 100);
  put("ab/.m", 200);       // no extension
  put("ab/x.M", 400);      // case-sensitive
  put("dir.m/inner.m", 5);  // a folder named like an object is still descended
  put("top.m", 1);
  sfs::create_directory_symlink(root, root / "ab" / "loop");  // a link back up must not loop forever
  std::uint64_t total = 1000;  // adds to the running total
  ASSERT_TRUE(sum_object_file_sizes(root.string(), total));
  EXPECT_EQ(total, 1036u);

  std::uint64_t none = 7;
  ASSERT_TRUE(sum_object_file_sizes((root / "missing").string(), none));
  EXPECT_EQ(none, 7u);
  sfs::remove_all(root);
}

// The count and the disk use come from one walk whose sizes are read on several threads:
// over many batches of files they are those of the serial sum, the staging folder's
// files taking room without counting as objects.
TEST(HealthTest, CountAndSizeOverManyFilesAgreeWithTheSerialSum) {
  namespace sfs = std::filesystem;
  sfs::path root = sfs::temp_directory_path() / ("pellor-health-many-" + std::to_string(os::process_id()));
  sfs::remove_all(root);
  std::uint64_t expected_bytes = 0;
  for (int i = 0; i < 1500; ++i) {
    sfs::path file = root / (i < 10 ? std::string(kStagingDirName) : "a" + std::to_string(i % 13)) /
                     (std::to_string(i) + ".m");
    sfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(static_cast<size_t>(i % 37), 'x');
    expected_bytes += static_cast<std::uint64_t>(i % 37);
  }
  std::ofstream(root / "a1" / "not-an-object.txt") << "ignored";
  std::uint64_t objects = 0, total = 5, serial = 5;
  ASSERT_TRUE(count_and_size_object_files(root.string(), objects, total));
  ASSERT_TRUE(sum_object_file_sizes(root.string(), serial));
  EXPECT_EQ(objects, 1490u);
  EXPECT_EQ(total, 5 + expected_bytes);
  EXPECT_EQ(total, serial);
  sfs::remove_all(root);
}

}  // namespace
}  // namespace pellor::keepd
