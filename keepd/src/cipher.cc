#include "cipher.h"

#include <sodium.h>

#include <cstring>

#include "platform/file_access.h"
#include "platform/file_reader.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "tokens.h"

namespace pellor::keepd {
namespace {

// 2^32 blocks of 64 bytes, less the block that keys the authenticator.
constexpr std::uint64_t kMaxPlainSize = 274877906880ULL;

// Idempotent and thread-safe; done before the first use of the library.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

Error key_size_error(const std::string& path) {
  return Error{ErrorKind::InvalidData, "key file " + path + " is not 32 bytes", 0};
}

// Whether a new key may be made: not while some object is in the encrypted form, as
// its key is the missing one and a new key would split the archive in two. Plain
// objects (encryption turned on later) do not stand in the way. An object whose first
// bytes cannot be read, or a root that exists but cannot be listed, may be encrypted:
// both refuse too.
Status check_no_encrypted_object(const std::string& key_path, const std::string& archive_dir) {
  if (auto listed = fs::list_dir(archive_dir); !listed) {
    if (listed.error().is_not_found()) return {};
    return fail(with_context(listed.error(), "cannot list the archive " + archive_dir + " before creating a key: "));
  }
  bool sealed = false;
  ObjectWalkRules by_name;
  by_name.order = ObjectWalkRules::Order::ByName;
  auto walked = walk_object_files(archive_dir, by_name, [&](ObjectFile& file) -> Result<bool> {
    const std::string& path = file.path;
    // A folder named like an object holds no record.
    if (fs::is_dir(path)) return true;
    auto reader = fs::FileReader::open(path);
    if (!reader) {
      if (reader.error().is_not_found()) return true;
      return fail(with_context(reader.error(), "cannot read " + path + " before creating a key: "));
    }
    char head[4] = {};
    size_t held = 0;
    while (held < sizeof head) {
      PELLOR_TRY(got, reader->read(head + held, sizeof head - held));
      if (got == 0) break;
      held += got;
    }
    sealed = std::string_view(head, held) == kRecordMagic;
    return !sealed;
  });
  if (!walked) return fail(walked.error());
  if (sealed) return fail(ErrorKind::Other, key_missing_text(key_path));
  return {};
}
}  // namespace

ArchiveKey::ArchiveKey(const unsigned char* bytes) { std::memcpy(bytes_.data(), bytes, bytes_.size()); }

ArchiveKey::~ArchiveKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool ArchiveKey::operator==(const ArchiveKey& other) const {
  return sodium_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

Result<std::string> encrypt_record(const ArchiveKey& key, std::string_view plain) {
  ensure_sodium();
  unsigned char nonce[kNonceSize];
  if (auto s = os::random_bytes(nonce); !s) return fail(s.error());
  if (plain.size() >= kMaxPlainSize) return fail(ErrorKind::Other, "encrypt failed");

  std::string out(kRecordOverhead + plain.size(), '\0');
  std::memcpy(out.data(), kRecordMagic.data(), kRecordMagic.size());
  std::memcpy(out.data() + 4, nonce, kNonceSize);
  auto* body = reinterpret_cast<unsigned char*>(out.data() + 4 + kNonceSize);
  unsigned long long body_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          body, &body_len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr, 0,
          nullptr, nonce, key.data()) != 0 ||
      body_len != plain.size() + kTagSize) {
    return fail(ErrorKind::Other, "encrypt failed");
  }
  return out;
}

Result<std::string> decrypt_record(const ArchiveKey& key, std::string_view bytes) {
  ensure_sodium();
  // Plain objects (written before encryption was on) stay readable as they are.
  if (bytes.empty()) return std::string();
  if (bytes.size() < 4 + kNonceSize) return std::string(bytes);
  if (bytes.substr(0, 4) != kRecordMagic) return std::string(bytes);

  auto nonce = reinterpret_cast<const unsigned char*>(bytes.data() + 4);
  std::string_view body = bytes.substr(4 + kNonceSize);
  if (body.size() < kTagSize) return fail(ErrorKind::InvalidData, std::string(kDecryptFailed));
  if (body.size() - kTagSize >= kMaxPlainSize) return fail(ErrorKind::InvalidData, std::string(kDecryptFailed));

  std::string plain(body.size() - kTagSize, '\0');
  unsigned long long plain_len = 0;
  // The library checks the tag in constant time before it decrypts anything.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
          reinterpret_cast<const unsigned char*>(body.data()), body.size(), nullptr, 0, nonce, key.data()) != 0) {
    return fail(ErrorKind::InvalidData, std::string(kDecryptFailed));
  }
  plain.resize(static_cast<size_t>(plain_len));
  return plain;
}

Result<std::string> ArchiveCipher::encrypt_record(std::string_view bytes) const {
  return keepd::encrypt_record(key_, bytes);
}

Result<std::string> ArchiveCipher::decrypt_record(std::string_view bytes) const {
  return keepd::decrypt_record(key_, bytes);
}

std::string key_missing_text(const std::string& key_path) {
  return "key file " + key_path +
         " is missing but the archive holds encrypted records; restore the key file from its backup";
}

Result<ArchiveKey> load_or_create_archive_key(const std::string& path, const std::string& archive_dir) {
  ensure_sodium();
  // A process that lost the exclusive creation reads the winner's key; the winner may
  // still be writing it (the file exists but is empty, or short), so such a read is
  // retried for a while before it counts. Any opener can meet a fresh empty file,
  // not only one whose own creation failed.
  constexpr int kAttempts = 200;
  constexpr std::uint64_t kPauseMillis = 10;
  for (int attempt = 0;; ++attempt) {
    auto content = fs::read_file(path, fs::Links::Refuse);
    if (content) {
      if (content->size() == kArchiveKeySize) {
        ArchiveKey key(reinterpret_cast<const unsigned char*>(content->data()));
        wipe(*content);
        return key;
      }
      wipe(*content);
      if (content->empty() && attempt + 1 < kAttempts) {
        os::sleep_millis(kPauseMillis);
        continue;
      }
      return fail(key_size_error(path));
    }
    // Anything but absence is reported as it is; the file there stays untouched.
    if (!content.error().is_not_found()) return fail(with_path(content.error(), path));
    if (auto empty = check_no_encrypted_object(path, archive_dir); !empty) return fail(empty.error());

    if (auto s = create_private_dirs(fs::parent_path(path)); !s)
      return fail(with_context(s.error(), "cannot create " + fs::parent_path(path) + ": "));
    unsigned char fresh[kArchiveKeySize];
    if (auto s = os::random_bytes(fresh); !s) return fail(s.error());
    auto created = fs::write_file(path, std::string_view(reinterpret_cast<const char*>(fresh), sizeof fresh), fs::WriteOptions::exclusive(0600));
    if (created) {
      ArchiveKey key(fresh);
      sodium_memzero(fresh, sizeof fresh);
      if (auto s = fs::make_private(path); !s) return fail(with_path(s.error(), path));
      return key;
    }
    sodium_memzero(fresh, sizeof fresh);
    if (created.error().kind != ErrorKind::AlreadyExists || attempt + 1 >= kAttempts)
      return fail(with_path(created.error(), path));
  }
}

Result<ObjectStore> open_store(const Config& config) {
  ObjectStore store;
  store.root = config.archive_dir;
  if (!config.encrypt) return store;
  PELLOR_TRY(key, load_or_create_archive_key(config.key_file, config.archive_dir));
  store.cipher = std::make_unique<ArchiveCipher>(key);
  return store;
}

std::string store_fatal_line(const Config& config, const Error& error) {
  return "FATAL: encryption enabled but key unavailable (" + config.key_file + "): " + error.text + "\n";
}

}  // namespace pellor::keepd
