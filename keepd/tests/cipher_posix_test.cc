/*
 * Tests the archive record cipher, the archive key file, the object store's read-back check and
 * open_store on a POSIX file system. Records are sealed whole with encrypt_record or piece by
 * piece with encrypt_record_to. They are opened whole with decrypt_record or, through
 * opened_from_file, piece by piece from a real file with decrypt_record_from, and several tests
 * require both openers to agree. The key tests use TempFolder and stat to check modes, races and
 * refusals. The store test swaps the store's writer for write_damaged, so g_damage alters the
 * sealed bytes before they land.
 */
#include "cipher.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "sha256.h"
#include "temp_folder.h"

namespace pellor::keepd {
namespace {

using testing::TempFolder;

// Deterministic keys where byte i is fill + i, wrapping at 256, so key_of(1) and key_of(2) differ
// in every byte.
ArchiveKey key_of(unsigned char fill) {
  unsigned char raw[kArchiveKeySize];
  for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(fill + i);
  return ArchiveKey(raw);
}

// decrypt_record_from over `bytes` in a file: the text joined, or the error.
Result<std::string> opened_from_file(const ArchiveKey& key, std::string_view bytes, size_t* largest = nullptr) {
  // Each call writes into its own TempFolder, so the file exists only for this one opening.
  TempFolder tmp;
  const std::string path = tmp / "object.m";
  if (auto s = fs::write_file(path, bytes); !s) return fail(s.error());
  PELLOR_TRY(file, Env::Default().open_own(path, {.regular_only = true, .sequential = true}));
  std::string out;
  // largest records the biggest piece handed to the sink, letting callers check that opening never
  // delivers more than one piece at a time.
  auto opened = decrypt_record_from(key, *file, [&](std::string_view piece) -> Status {
    if (largest) *largest = std::max(*largest, piece.size());
    out.append(piece);
    return {};
  });
  if (!opened) return fail(opened.error());
  return out;
}

TEST(CipherTest, RoundTripUsesFreshNonces) {
  ArchiveKey key = key_of(1);
  for (std::string plain : {std::string(), std::string("X-Journal-Captured: 1\r\n\r\nbody"),
                            std::string(100000, '\xab')}) {
    auto a = encrypt_record(key, plain);
    auto b = encrypt_record(key, plain);
    ASSERT_TRUE(a && b);
    // 44 bytes of overhead: the 4-byte "QVE1" magic, a 24-byte nonce and a 16-byte tag, matching
    // the lengths the malformed cases below use.
    EXPECT_EQ(a->size(), plain.size() + 44);
    EXPECT_EQ(a->substr(0, 4), "QVE1");
    EXPECT_NE(*a, *b);  // different nonces
    EXPECT_EQ(decrypt_record(key, *a).value(), plain);
    EXPECT_EQ(decrypt_record(key, *b).value(), plain);
  }
}

// The form sealed piece by piece is byte for byte what the one-shot cipher makes with
// the same nonce, at every block and piece boundary.
TEST(CipherTest, SealedInPiecesAsTheOneShotCipherSealsIt) {
  ArchiveKey key = key_of(3);
  // A piece is 1 MiB; the sizes probe empty and small records, sizes around 16 and 64, and each
  // side of one and two pieces, including the sizes where only the tag spills past a piece.
  constexpr size_t kPiece = size_t{1} << 20;
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{63}, size_t{64}, size_t{65},
                      kPiece - kTagSize - 1, kPiece - kTagSize, kPiece - 1, kPiece, kPiece + 1,
                      kPiece + kTagSize, 2 * kPiece + 17}) {
    std::string plain(size, '\0');
    // The pattern depends on both index and size, so no two sizes share content.
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 131 + size);
    std::string out;
    size_t largest = 0;
    auto sealed = encrypt_record_to(key, plain, [&](std::string_view piece) -> Status {
      largest = std::max(largest, piece.size());
      out.append(piece);
      return {};
    });
    ASSERT_TRUE(sealed) << size;
    // No piece handed to the sink may exceed one piece size, whatever the record's length.
    EXPECT_LE(largest, kPiece);
    ASSERT_EQ(out.size(), size + kRecordOverhead);
    ASSERT_EQ(out.substr(0, 4), "QVE1");
    std::string expected(size + kTagSize, '\0');
    unsigned long long n = 0;
    // Recomputes the whole ciphertext with libsodium's one-shot XChaCha20-Poly1305 and no
    // additional data, using the nonce found in bytes 4 to 27 of the streamed output.
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                  reinterpret_cast<unsigned char*>(expected.data()), &n,
                  reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr, 0, nullptr,
                  reinterpret_cast<const unsigned char*>(out.data() + 4), key.data()),
              0);
    EXPECT_TRUE(out.substr(4 + kNonceSize) == expected) << size;
    EXPECT_TRUE(decrypt_record(key, out).value() == plain) << size;
    // Opened from a file piece by piece, across the same boundaries and where the
    // tag straddles the end of a piece read.
    size_t largest_opened = 0;
    auto opened = opened_from_file(key, out, &largest_opened);
    ASSERT_TRUE(opened) << size << ": " << opened.error().text;
    EXPECT_TRUE(*opened == plain) << size;
    EXPECT_LE(largest_opened, kPiece);
  }
  // A sink that fails ends the sealing with its error.
  int calls = 0;
  // 3 MiB spans more than two pieces, so stopping at the second sink call shows that later pieces
  // are never produced.
  auto stopped = encrypt_record_to(key, std::string(3 * kPiece, 'x'), [&](std::string_view) -> Status {
    if (++calls == 2) return fail(ErrorKind::Other, "disk full");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text, "disk full");
  EXPECT_EQ(calls, 2);
}

TEST(CipherTest, BytesOutsideTheRecordFormPassUnchanged) {
  ArchiveKey key = key_of(1);
  // Each case either lacks the "QVE1" magic or is shorter than magic plus nonce; 27 bytes is one
  // short of 4 + 24.
  const std::string cases[] = {
      "",
      std::string(27, 'q'),
      "QVE1" + std::string(23, 'n'),  // 27 bytes: too short to carry a nonce
      "From: a@b\r\n\r\nplain object written before encryption was on",
      "QVE2" + std::string(60, 'x'),
  };
  for (const auto& bytes : cases) {
    EXPECT_EQ(decrypt_record(key, bytes).value(), bytes) << bytes;
    EXPECT_EQ(opened_from_file(key, bytes).value(), bytes) << bytes;
  }
  // Also one larger than a piece read.
  const std::string large = "From: a@b\r\n\r\n" + std::string(3 << 20, 'p');
  // 3 MiB of plain bytes makes the streamed pass-through span several piece reads.
  EXPECT_TRUE(opened_from_file(key, large).value() == large);
}

TEST(CipherTest, MalformedOrForeignRecordsFail) {
  ArchiveKey key = key_of(1);
  std::string sealed = encrypt_record(key, "the record").value();
  std::string empty_sealed = encrypt_record(key, "").value();
  // An empty record is exactly the 44 overhead bytes and still authenticates.
  ASSERT_EQ(empty_sealed.size(), 44u);
  EXPECT_EQ(decrypt_record(key, empty_sealed).value(), "");

  // 28 bytes of magic and nonce already count as a record and fail, unlike the 27-byte input that
  // passes through; 43 bytes fall one short of a full tag.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"magic and nonce only", "QVE1" + std::string(24, 'n')},
      {"body shorter than a tag", "QVE1" + std::string(24, 'n') + std::string(15, 't')},
      {"truncated tag", sealed.substr(0, sealed.size() - 1)},
      {"wrong key", encrypt_record(key_of(2), "the record").value()},
  };
  // One flipped bit anywhere after the magic.
  for (size_t i = 4; i < sealed.size(); ++i) {
    std::string flipped = sealed;
    // Each byte gets one bit flipped, with the bit chosen by i % 8, so nonce, ciphertext and tag
    // are all covered.
    flipped[i] = static_cast<char>(flipped[i] ^ (1 << (i % 8)));
    cases.push_back({"bit flipped at " + std::to_string(i), flipped});
  }
  // A record of several pieces damaged in its first piece, its last, its tag, or cut short.
  constexpr size_t kPiece = size_t{1} << 20;
  std::string large_plain(2 * kPiece + 100, '\0');
  for (size_t i = 0; i < large_plain.size(); ++i) large_plain[i] = static_cast<char>(i * 7);
  const std::string large = encrypt_record(key, large_plain).value();
  ASSERT_TRUE(opened_from_file(key, large).value() == large_plain);
  // Offsets from the end: 1 is the tag's last byte, kTagSize its first, kTagSize + 1 the last
  // ciphertext byte, kTagSize + 100 further inside, and size - 28 the first ciphertext byte after
  // magic and nonce.
  for (size_t from_end : {size_t{1}, kTagSize, kTagSize + 1, kTagSize + 100, large.size() - 4 - kNonceSize}) {
    std::string damaged = large;
    damaged[damaged.size() - from_end] ^= 0x20;
    cases.push_back({"large, flipped " + std::to_string(from_end) + " from the end", damaged});
  }
  cases.push_back({"large, last byte cut", large.substr(0, large.size() - 1)});
  cases.push_back({"large, tag cut", large.substr(0, large.size() - kTagSize)});
  cases.push_back({"large, one byte appended", large + "x"});
  cases.push_back({"large, wrong key", encrypt_record(key_of(2), large_plain).value()});
  for (const auto& [name, bytes] : cases) {
    auto r = decrypt_record(key, bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << name;
    // Every case, whether a wrong key or damage, must give the same kind and text from both
    // openers.
    EXPECT_EQ(r.error().text, "decrypt/authentication failed (wrong key or tampered record)") << name;
    auto streamed = opened_from_file(key, bytes);
    ASSERT_FALSE(streamed) << name;
    EXPECT_EQ(streamed.error().kind, ErrorKind::InvalidData) << name;
    EXPECT_EQ(streamed.error().text, "decrypt/authentication failed (wrong key or tampered record)") << name;
  }
}

TEST(ArchiveKeyTest, CreatedOnceWithPrivateModesThenReadBack) {
  TempFolder tmp;
  std::string path = tmp / "keys/deeper/archive.key";
  auto first = load_or_create_archive_key(path, tmp / "archive");
  ASSERT_TRUE(first) << first.error().text;
  auto content = fs::read_file(path);
  ASSERT_TRUE(content);
  // The key file holds the raw 32 key bytes, and they load back to the returned key.
  EXPECT_EQ(content->size(), 32u);
  EXPECT_EQ(*first, ArchiveKey(reinterpret_cast<const unsigned char*>(content->data())));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The key file is 0600, and each folder created for it is 0700, checked at both nested levels.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "keys/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second call finds the file and returns the same key instead of making a new one.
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
    // Objects are placed under archive at their relative paths. Per the expectations, only a file
    // beginning "QVE1" outside .staging counts as encrypted; a 2-byte "QV" object does not, nor
    // does a sealed temporary file.
    for (const auto& [rel, content] : c.objects) {
      ASSERT_TRUE(fs::create_dirs(fs::parent_path(archive + "/" + rel)));
      ASSERT_TRUE(fs::write_file(archive + "/" + rel, content));
    }
    std::string path = tmp / "keys/archive.key";
    auto key = load_or_create_archive_key(path, archive);
    EXPECT_EQ(bool(key), c.created) << c.name;
    // A refused creation must leave no key file behind.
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
    // Each unusable file is reported and left as it was: the byte-length cases read back
    // unchanged, and the folder stays a folder.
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
  // Each slot starts as a failure, so a thread that never ran would fail the checks.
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

// What the store's writer puts under the object's name in place of the sealed bytes.
std::function<std::string(std::string)> g_damage;
// Takes the place of the store's writer: it writes g_damage applied to the sealed bytes, created
// exclusively with mode 0600.
Status write_damaged(const std::string& path, const std::string&, std::string_view sealed) {
  return fs::write_file(path, g_damage(std::string(sealed)), fs::WriteOptions::exclusive(0600));
}

// The object just sealed is opened again piece by piece and must give the record:
// damage anywhere, or another record under its name, is refused before the caller
// may delete its copy.
TEST(SealedStoreTest, ReadBackOpensTheObjectAndRefusesADamagedOne) {
  constexpr size_t kPiece = size_t{1} << 20;
  std::string record(2 * kPiece + 100, '\0');
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 13);
  const std::string digest = sha256_hex(record);
  const ArchiveKey key = key_of(5);
  // flip(n) toggles the low bit of the byte n positions from the end of the sealed object.
  auto flip = [](size_t from_end) {
    return [from_end](std::string b) {
      b[b.size() - from_end] ^= 0x01;
      return b;
    };
  };
  std::string other = record;
  // other differs from record in one byte just past the first 1 MiB, so it seals and authenticates
  // normally but is not the record.
  other[kPiece + 7] ^= 0x40;
  const std::string differs = ": does not read back as the record just stored";
  const std::string refused(kDecryptFailed);
  struct Case {
    std::string name;
    std::function<std::string(std::string)> damage;
    std::string error;  // empty: stored
  };
  // Damage to the tag or a cut end must fail decryption. Damaged ciphertext, an extra byte or
  // another valid record must instead be reported as not reading back, with the object path in
  // front. flip(record.size() + kTagSize) hits the first ciphertext byte, 28 bytes in.
  const Case cases[] = {
      {"as sealed", [](std::string b) { return b; }, ""},
      {"tag, last byte", flip(1), refused},
      {"tag, first byte", flip(kTagSize), refused},
      {"last piece, last byte", flip(kTagSize + 1), differs},
      {"first piece, first byte", flip(record.size() + kTagSize), differs},
      {"last byte cut", [](std::string b) { return b.substr(0, b.size() - 1); }, refused},
      {"one byte appended", [](std::string b) { return b + "x"; }, differs},
      {"another record sealed", [&](std::string) { return encrypt_record(key, other).value(); }, differs},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    ObjectStore store;
    store.root = tmp / "archive";
    store.cipher = std::make_unique<ArchiveCipher>(key);
    // Swapping write_atomic lets the damage happen between sealing and the store's read-back.
    store.write_atomic = write_damaged;
    g_damage = c.damage;
    auto stored = store_object(store, digest, record);
    const std::string path = object_path(store.root, digest).value();
    if (c.error.empty()) {
      ASSERT_TRUE(stored) << c.name << ": " << stored.error().text;
      EXPECT_EQ(stored->kind, StoreOutcome::Kind::Stored);
      EXPECT_TRUE(read_object(store, digest).value() == record) << c.name;
      continue;
    }
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().kind, ErrorKind::InvalidData) << c.name;
    // What the store linked is gone again: nothing false stays under the record's name.
    EXPECT_EQ(stored.error().text, (c.error == differs ? path + differs : c.error) + "; removed") << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
  // Cleared so that nothing later calls a closure bound to this test's locals.
  g_damage = nullptr;
}

TEST(OpenStoreTest, CipherOnlyWhenEncryptIsOn) {
  TempFolder tmp;
  Config config;
  config.archive_dir = tmp / "archive";
  config.key_file = tmp / "keys/archive.key";

  // Without encrypt, no cipher is made and no key file is created.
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
  // Reopening reads the key created by the first open, so the earlier record still decrypts.
  auto reopened = open_store(config);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->cipher->decrypt_record(object).value(), "rec");

  // A 31-byte key file makes open_store fail, and store_fatal_line wraps that error in the FATAL
  // line shown.
  ASSERT_TRUE(fs::write_file(config.key_file, std::string(31, 'k')));
  auto broken = open_store(config);
  ASSERT_FALSE(broken);
  EXPECT_EQ(store_fatal_line(config, broken.error()),
            "FATAL: encryption enabled but key unavailable (" + config.key_file + "): key file " +
                config.key_file + " is not 32 bytes\n");
}

}  // namespace
}  // namespace pellor::keepd
