#include "cipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "temp_folder.h"

namespace pellor::keepd {
namespace {

using testing::TempFolder;

ArchiveKey key_of(unsigned char fill) {
  unsigned char raw[kArchiveKeySize];
  for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(fill + i);
  return ArchiveKey(raw);
}

TEST(CipherTest, RoundTripUsesFreshNonces) {
  ArchiveKey key = key_of(1);
  for (std::string plain : {std::string(), std::string("X-Journal-Captured: 1\r\n\r\nbody"),
                            std::string(100000, '\xab')}) {
    auto a = encrypt_record(key, plain);
    auto b = encrypt_record(key, plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), plain.size() + 44);
    EXPECT_EQ(a->substr(0, 4), "QVE1");
    EXPECT_NE(*a, *b);  // different nonces
    EXPECT_EQ(decrypt_record(key, *a).value(), plain);
    EXPECT_EQ(decrypt_record(key, *b).value(), plain);
  }
}

TEST(CipherTest, BytesOutsideTheRecordFormPassUnchanged) {
  ArchiveKey key = key_of(1);
  const std::string cases[] = {
      "",
      std::string(27, 'q'),
      "QVE1" + std::string(23, 'n'),  // 27 bytes: too short to carry a nonce
      "From: a@b\r\n\r\nplain object written before encryption was on",
      "QVE2" + std::string(60, 'x'),
  };
  for (const auto& bytes : cases) EXPECT_EQ(decrypt_record(key, bytes).value(), bytes) << bytes;
}

TEST(CipherTest, MalformedOrForeignRecordsFail) {
  ArchiveKey key = key_of(1);
  std::string sealed = encrypt_record(key, "the record").value();
  std::string empty_sealed = encrypt_record(key, "").value();
  ASSERT_EQ(empty_sealed.size(), 44u);
  EXPECT_EQ(decrypt_record(key, empty_sealed).value(), "");

  std::vector<std::pair<std::string, std::string>> cases = {
      {"magic and nonce only", "QVE1" + std::string(24, 'n')},
      {"body shorter than a tag", "QVE1" + std::string(24, 'n') + std::string(15, 't')},
      {"truncated tag", sealed.substr(0, sealed.size() - 1)},
      {"wrong key", encrypt_record(key_of(2), "the record").value()},
  };
  // One flipped bit anywhere after the magic.
  for (size_t i = 4; i < sealed.size(); ++i) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ (1 << (i % 8)));
    cases.push_back({"bit flipped at " + std::to_string(i), flipped});
  }
  for (const auto& [name, bytes] : cases) {
    auto r = decrypt_record(key, bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << name;
    EXPECT_EQ(r.error().text, "decrypt/authentication failed (wrong key or tampered record)") << name;
  }
}

TEST(ArchiveKeyTest, CreatedOnceWithPrivateModesThenReadBack) {
  TempFolder tmp;
  std::string path = tmp / "keys/deeper/archive.key";
  auto first = load_or_create_archive_key(path, tmp / "archive");
  ASSERT_TRUE(first) << first.error().text;
  auto content = fs::read_file(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), 32u);
  EXPECT_EQ(*first, ArchiveKey(reinterpret_cast<const unsigned char*>(content->data())));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "keys/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = load_or_create_archive_key(path, tmp / "archive");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

// A new key only where it cannot split the archive: no object in the encrypted form.
TEST(ArchiveKeyTest, MissingKeyIsCreatedOnlyWhileNoObjectIsEncrypted) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> objects;  // relative path, content
    bool created;
  } cases[] = {
      {"no archive folder", {}, true},
      {"plain objects only", {{"ab/cd/abcd1.m", "X-Journal-Captured: 1\r\n"}, {"ab/ce/abce2.m", "QV"}}, true},
      {"temporary files only", {{".staging/abcd.m.1-00.tmp", "QVE1 sealed"}}, true},
      {"one sealed object", {{"ab/cd/abcd1.m", "plain"}, {"ff/ee/ffee3.m", "QVE1" + std::string(60, 'x')}}, false},
  };
  for (const Case& c : cases) {
    TempFolder tmp;
    std::string archive = tmp / "archive";
    for (const auto& [rel, content] : c.objects) {
      ASSERT_TRUE(fs::create_dirs(fs::parent_path(archive + "/" + rel)));
      ASSERT_TRUE(fs::write_file(archive + "/" + rel, content));
    }
    std::string path = tmp / "keys/archive.key";
    auto key = load_or_create_archive_key(path, archive);
    EXPECT_EQ(bool(key), c.created) << c.name;
    EXPECT_EQ(fs::exists(path), c.created) << c.name;
    if (!c.created) {
      EXPECT_EQ(key.error().text, "key file " + path +
                                      " is missing but the archive holds encrypted records; restore the key "
                                      "file from its backup")
          << c.name;
    }
  }
}

TEST(ArchiveKeyTest, UnusableKeyFilesAreReportedAndKept) {
  TempFolder tmp;
  struct Case {
    std::string name;
    std::string content;  // written as the file; "<dir>" makes a folder at the path
    std::string error;
  } cases[] = {
      {"short.key", std::string(31, 'k'), "key file " + (tmp / "short.key") + " is not 32 bytes"},
      {"long.key", std::string(33, 'k'), "key file " + (tmp / "long.key") + " is not 32 bytes"},
      {"empty.key", "", "key file " + (tmp / "empty.key") + " is not 32 bytes"},
      {"folder.key", "<dir>", (tmp / "folder.key") + ": a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    std::string path = tmp / c.name;
    if (c.content == "<dir>") {
      ASSERT_TRUE(fs::create_dirs(path));
    } else {
      ASSERT_TRUE(fs::write_file(path, c.content));
    }
    auto r = load_or_create_archive_key(path, tmp / "archive");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
    if (c.content != "<dir>") {
      EXPECT_EQ(fs::read_file(path).value(), c.content) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_dir(tmp / "folder.key"));
}

TEST(ArchiveKeyTest, ConcurrentFirstOpenersAgreeOnOneKey) {
  TempFolder tmp;
  std::string path = tmp / "keys/archive.key";
  constexpr int kThreads = 8;
  std::vector<Result<ArchiveKey>> keys(kThreads, fail(ErrorKind::Other, "not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { keys[i] = load_or_create_archive_key(path, tmp / "archive"); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) {
    ASSERT_TRUE(k) << k.error().text;
    EXPECT_EQ(*k, *keys[0]);
  }
}

TEST(OpenStoreTest, CipherOnlyWhenEncryptIsOn) {
  TempFolder tmp;
  Config config;
  config.archive_dir = tmp / "archive";
  config.key_file = tmp / "keys/archive.key";

  auto plain = open_store(config);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->root, config.archive_dir);
  EXPECT_EQ(plain->cipher, nullptr);
  EXPECT_FALSE(fs::exists(config.key_file));

  config.encrypt = true;
  auto sealed = open_store(config);
  ASSERT_TRUE(sealed) << sealed.error().text;
  ASSERT_NE(sealed->cipher, nullptr);
  std::string object = sealed->cipher->encrypt_record("rec").value();
  auto reopened = open_store(config);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->cipher->decrypt_record(object).value(), "rec");

  ASSERT_TRUE(fs::write_file(config.key_file, std::string(31, 'k')));
  auto broken = open_store(config);
  ASSERT_FALSE(broken);
  EXPECT_EQ(store_fatal_line(config, broken.error()),
            "FATAL: encryption enabled but key unavailable (" + config.key_file + "): key file " +
                config.key_file + " is not 32 bytes\n");
}

}  // namespace
}  // namespace pellor::keepd
