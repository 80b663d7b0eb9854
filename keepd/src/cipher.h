// The store handle of the service: the archive key, the "QVE1" record form and open_store.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "service_config.h"
#include "store.h"

namespace pellor::keepd {

inline constexpr std::string_view kRecordMagic = "QVE1";
inline constexpr size_t kArchiveKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
// magic + nonce + tag around the ciphertext.
inline constexpr size_t kRecordOverhead = 4 + kNonceSize + kTagSize;

inline constexpr std::string_view kDecryptFailed =
    "decrypt/authentication failed (wrong key or tampered record)";

// 32 key bytes; every copy wipes its memory when it ends.
class ArchiveKey {
 public:
  ArchiveKey() = default;
  explicit ArchiveKey(const unsigned char* bytes);
  ArchiveKey(const ArchiveKey&) = default;
  ArchiveKey& operator=(const ArchiveKey&) = default;
  ~ArchiveKey();

  const unsigned char* data() const { return bytes_.data(); }
  bool operator==(const ArchiveKey& other) const;

 private:
  std::array<unsigned char, kArchiveKeySize> bytes_{};
};

// "QVE1", a fresh nonce, ciphertext and tag. Errors: the random source's, "encrypt failed".
[[nodiscard]] Result<std::string> encrypt_record(const ArchiveKey& key, std::string_view plain);
// The same form handed to `sink` in pieces of at most 1 MiB; the sink's error ends it.
[[nodiscard]] Status encrypt_record_to(const ArchiveKey& key, std::string_view plain, const fs::ByteSink& sink);
// Bytes not in the record form (empty, shorter than 28, no magic) come back unchanged;
// anything else must authenticate under `key` or fails with kDecryptFailed (InvalidData).
[[nodiscard]] Result<std::string> decrypt_record(const ArchiveKey& key, std::string_view bytes);

// decrypt_record over `file` from where it stands to its end, the text handed to `sink`
// in pieces of at most 1 MiB, so a large record is never held whole. The tag comes
// last: a piece counts only once the call has succeeded.
[[nodiscard]] Status decrypt_record_from(const ArchiveKey& key, fs::File& file, const fs::ByteSink& sink);

// The RecordCipher of the object store: holds one copy of the key.
class ArchiveCipher final : public RecordCipher {
 public:
  explicit ArchiveCipher(const ArchiveKey& key) : key_(key) {}
  Result<std::string> encrypt_record(std::string_view bytes) const override;
  Status encrypt_record_to(std::string_view bytes, const fs::ByteSink& sink) const override;
  Result<std::string> decrypt_record(std::string_view bytes) const override;
  Status decrypt_record_from(fs::File& file, const fs::ByteSink& sink) const override;

 private:
  ArchiveKey key_;
};

// Reads the key file. A missing one is created exclusively (0600, new folders 0700,
// flushed before use) only while `archive_dir` holds no object in the encrypted form
// (an empty archive, or plain objects only): otherwise those records are under the
// missing key, and a new one would split the archive in two (key_missing_text). When
// another process wins the creation its key is read. An existing file is never
// replaced or truncated.
[[nodiscard]] Result<ArchiveKey> load_or_create_archive_key(const std::string& path,
                                                            const std::string& archive_dir);

// "key file <path> is missing but the archive holds encrypted records; restore the key
// file from its backup"
std::string key_missing_text(const std::string& key_path);

// The store below archive_dir, with a cipher when `encrypt` is on (the key file is
// read on every call; see load_or_create_archive_key for a missing one). The error
// is the key's; callers report it with store_fatal_line.
[[nodiscard]] Result<ObjectStore> open_store(const Config& config);

// The key check value: one line "hmac-sha256 <hex>", the keyed hash of a fixed
// text under the archive key (never the key), in "<key_file>.check" beside
// the key. Recorded at the key's first use (for an archive sealed before it,
// once a sealed object decrypts under the key); a key that does not match it,
// or that opens none of the sealed objects, fails with InvalidData, so no
// command writes or reads the archive under another key.
std::string key_check_path(const std::string& key_file);
[[nodiscard]] Status check_archive_key(const ArchiveKey& key, const std::string& check_path,
                                       const ObjectStore& store);

// "FATAL: encryption enabled but key unavailable (<key file>): <error>\n"; the process
// (or the command) then ends with status 1.
std::string store_fatal_line(const Config& config, const Error& error);

}  // namespace pellor::keepd
