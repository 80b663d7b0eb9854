#include "cipher.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "own_files.h"
#include "platform/env.h"
#include "platform/file_access.h"
#include "platform/file_reader.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "service_folders.h"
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
constexpr std::string_view kKeyCheckText = "pellor-journal archive key check v1";
constexpr std::string_view kKeyCheckPrefix = "hmac-sha256 ";
// Tried before a key counts as unable to open the archive: a single damaged
// record must not stop it, a wrong key fails on every one.
constexpr int kKeyCheckTries = 64;

std::string key_check_line(const ArchiveKey& key) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), kArchiveKeySize);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(kKeyCheckText.data()),
                                kKeyCheckText.size());
  crypto_auth_hmacsha256_final(&state, mac);
  sodium_memzero(&state, sizeof state);
  static const char* hex = "0123456789abcdef";
  std::string line(kKeyCheckPrefix);
  for (unsigned char b : mac) {
    line.push_back(hex[b >> 4]);
    line.push_back(hex[b & 15]);
  }
  return line + "\n";
}

Error wrong_key(std::string text) {
  return Error{ErrorKind::InvalidData, std::move(text) + "; restore the archive's own key file", 0};
}

// Compares with the recorded check value. Any content but the line a key gives
// is a key that does not match: a damaged check file cannot tell a right key.
Status compare_key_check(const ArchiveKey& key, const std::string& check_path, const std::string& recorded) {
  std::string expected = key_check_line(key);
  if (recorded.size() == expected.size() &&
      sodium_memcmp(recorded.data(), expected.data(), expected.size()) == 0)
    return {};
  return fail(wrong_key("the key does not match the key check value in " + check_path));
}

// For an archive without a check value: whether the key opens the records
// already sealed. The first object that decrypts vouches for it; none among the
// first kKeyCheckTries sealed ones is a wrong key.
Status check_key_against_objects(const ObjectStore& store) {
  int tried = 0;
  std::string first_failure;
  bool opened = false;
  ObjectWalkRules by_name;
  by_name.order = ObjectWalkRules::Order::ByName;
  auto walked = walk_object_files(store.root, by_name, [&](ObjectFile& file) -> Result<bool> {
    if (fs::is_dir(file.path)) return true;
    auto bytes = fs::read_file(file.path);
    if (!bytes) {
      if (bytes.error().is_not_found()) return true;
      return fail(with_context(bytes.error(), "cannot read " + file.path + " to check the key: "));
    }
    if (bytes->size() < 4 + kNonceSize || std::string_view(*bytes).substr(0, 4) != kRecordMagic) return true;
    if (store.cipher->decrypt_record(*bytes)) {
      opened = true;
      return false;
    }
    if (first_failure.empty()) first_failure = file.path;
    return ++tried < kKeyCheckTries;
  });
  if (!walked) return fail(walked.error());
  if (opened || first_failure.empty()) return {};
  return fail(wrong_key("the key cannot decrypt the archived object " + first_failure + " (" +
                        std::string(kDecryptFailed) + ")"));
}

}  // namespace

ArchiveKey::ArchiveKey(const unsigned char* bytes) { std::memcpy(bytes_.data(), bytes, bytes_.size()); }

ArchiveKey::~ArchiveKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool ArchiveKey::operator==(const ArchiveKey& other) const {
  return sodium_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

namespace {

// A whole number of 64-byte blocks, so each piece starts at a block counter.
constexpr size_t kPiece = size_t{1} << 20;

// XChaCha20-Poly1305 (IETF, no associated data) as the one-shot calls build it, a
// piece at a time so a large record is never held twice: HChaCha20 over the first 16
// nonce bytes gives the subkey, ChaCha20 with the last 8 as its nonce the stream;
// block 0 keys Poly1305 and the text is sealed from block 1 on. The key material is
// wiped when it ends.
class PieceCipher {
 public:
  PieceCipher(const ArchiveKey& key, const unsigned char* nonce) {
    unsigned char block0[64] = {};
    crypto_core_hchacha20(subkey_, nonce, key.data(), nullptr);
    std::memcpy(inner_nonce_ + 4, nonce + crypto_core_hchacha20_INPUTBYTES, 8);
    crypto_stream_chacha20_ietf(block0, sizeof block0, inner_nonce_, subkey_);
    crypto_onetimeauth_poly1305_init(&mac_, block0);
    sodium_memzero(block0, sizeof block0);
  }
  PieceCipher(const PieceCipher&) = delete;
  PieceCipher& operator=(const PieceCipher&) = delete;
  ~PieceCipher() {
    sodium_memzero(subkey_, sizeof subkey_);
    sodium_memzero(&mac_, sizeof mac_);
  }

  // `n` bytes at `at` of the text (`at` a multiple of 64 unless it is the last piece).
  void seal(const unsigned char* in, unsigned char* out, size_t n, std::uint64_t at) {
    xor_stream(in, out, n, at);
    crypto_onetimeauth_poly1305_update(&mac_, out, n);
  }
  void open(const unsigned char* in, unsigned char* out, size_t n, std::uint64_t at) {
    crypto_onetimeauth_poly1305_update(&mac_, in, n);
    xor_stream(in, out, n, at);
  }
  // The tag over the `size` bytes of ciphertext passed.
  void tag(std::uint64_t size, unsigned char (&out)[kTagSize]) {
    const unsigned char zeros[16] = {};
    crypto_onetimeauth_poly1305_update(&mac_, zeros, (16 - size % 16) % 16);
    unsigned char lengths[16] = {};  // associated data 0, then the text's, little-endian
    for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<unsigned char>(size >> (8 * i));
    crypto_onetimeauth_poly1305_update(&mac_, lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&mac_, out);
  }

 private:
  void xor_stream(const unsigned char* in, unsigned char* out, size_t n, std::uint64_t at) {
    crypto_stream_chacha20_ietf_xor_ic(out, in, n, inner_nonce_, static_cast<std::uint32_t>(1 + at / 64), subkey_);
  }

  unsigned char subkey_[crypto_core_hchacha20_OUTPUTBYTES];
  unsigned char inner_nonce_[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  crypto_onetimeauth_poly1305_state mac_;
};

// Up to `n` bytes, fewer only at the end of the file.
Result<size_t> read_full(fs::File& file, char* buf, size_t n) {
  size_t held = 0;
  while (held < n) {
    PELLOR_TRY(got, file.read(buf + held, n - held));
    if (got == 0) break;
    held += got;
  }
  return held;
}

}  // namespace

Status encrypt_record_to(const ArchiveKey& key, std::string_view plain, const fs::ByteSink& sink) {
  ensure_sodium();
  unsigned char nonce[kNonceSize];
  if (auto s = os::random_bytes(nonce); !s) return fail(s.error());
  if (plain.size() >= kMaxPlainSize) return fail(ErrorKind::Other, "encrypt failed");
  PieceCipher cipher(key, nonce);

  std::string head(kRecordMagic);
  head.append(reinterpret_cast<const char*>(nonce), kNonceSize);
  if (auto s = sink(head); !s) return s;

  std::string piece(std::min(kPiece, plain.size()), '\0');
  for (size_t at = 0; at < plain.size(); at += kPiece) {
    const size_t n = std::min(kPiece, plain.size() - at);
    auto* out = reinterpret_cast<unsigned char*>(piece.data());
    cipher.seal(reinterpret_cast<const unsigned char*>(plain.data() + at), out, n, at);
    if (auto s = sink(std::string_view(piece.data(), n)); !s) return s;
  }
  unsigned char tag[kTagSize];
  cipher.tag(plain.size(), tag);
  return sink(std::string_view(reinterpret_cast<const char*>(tag), sizeof tag));
}

Result<std::string> encrypt_record(const ArchiveKey& key, std::string_view plain) {
  std::string out;
  out.reserve(kRecordOverhead + plain.size());
  auto sealed = encrypt_record_to(key, plain, [&out](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  if (!sealed) return fail(sealed.error());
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

Status decrypt_record_from(const ArchiveKey& key, fs::File& file, const fs::ByteSink& sink) {
  ensure_sodium();
  // The ciphertext in pieces of kPiece, with room behind for the bytes that may
  // turn out to be the tag: only the end of the file tells.
  std::string buf(kPiece + kTagSize, '\0');
  constexpr size_t kHead = 4 + kNonceSize;
  PELLOR_TRY(head, read_full(file, buf.data(), kHead));
  // Plain objects (written before encryption was on) stay readable as they are.
  if (head < kHead || std::string_view(buf.data(), 4) != kRecordMagic) {
    for (size_t got = head; got > 0;) {
      if (auto s = sink(std::string_view(buf.data(), got)); !s) return s;
      PELLOR_TRY(more, file.read(buf.data(), buf.size()));
      got = more;
    }
    return {};
  }
  unsigned char nonce[kNonceSize];
  std::memcpy(nonce, buf.data() + 4, kNonceSize);
  PieceCipher cipher(key, nonce);
  auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
  std::uint64_t at = 0;  // of the text opened so far
  size_t held = 0;
  for (;;) {
    PELLOR_TRY(got, read_full(file, buf.data() + held, buf.size() - held));
    held += got;
    if (held < buf.size()) break;  // the end: the tag is the last kTagSize bytes held
    if (at + kPiece >= kMaxPlainSize) return fail(ErrorKind::InvalidData, std::string(kDecryptFailed));
    cipher.open(bytes, bytes, kPiece, at);
    if (auto s = sink(std::string_view(buf.data(), kPiece)); !s) return s;
    at += kPiece;
    std::memmove(buf.data(), buf.data() + kPiece, kTagSize);
    held = kTagSize;
  }
  if (held < kTagSize) return fail(ErrorKind::InvalidData, std::string(kDecryptFailed));
  const size_t last = held - kTagSize;
  if (at + last >= kMaxPlainSize) return fail(ErrorKind::InvalidData, std::string(kDecryptFailed));
  cipher.open(bytes, bytes, last, at);
  unsigned char tag[kTagSize];
  cipher.tag(at + last, tag);
  if (last > 0) {
    if (auto s = sink(std::string_view(buf.data(), last)); !s) return s;
  }
  if (sodium_memcmp(tag, bytes + last, kTagSize) != 0)
    return fail(ErrorKind::InvalidData, std::string(kDecryptFailed));
  return {};
}

Result<std::string> ArchiveCipher::encrypt_record(std::string_view bytes) const {
  return keepd::encrypt_record(key_, bytes);
}

Status ArchiveCipher::encrypt_record_to(std::string_view bytes, const fs::ByteSink& sink) const {
  return keepd::encrypt_record_to(key_, bytes, sink);
}

Result<std::string> ArchiveCipher::decrypt_record(std::string_view bytes) const {
  return keepd::decrypt_record(key_, bytes);
}

Status ArchiveCipher::decrypt_record_from(fs::File& file, const fs::ByteSink& sink) const {
  return keepd::decrypt_record_from(key_, file, sink);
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
    auto created = fs::write_file(path, std::string_view(reinterpret_cast<const char*>(fresh), sizeof fresh), fs::WriteOptions::exclusive_secret());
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
  // A key or check value another account could have put there would seal new
  // mail under a key of its choosing.
  if (auto owner = archive_owner(config, Env::Default())) {
    for (const std::string& secret : {config.key_file, key_check_path(config.key_file)})
      if (auto s = check_own_secret(Env::Default(), secret, secret == config.key_file ? "key file" : "key check value", *owner); !s) return fail(s.error());
  }
  PELLOR_TRY(key, load_or_create_archive_key(config.key_file, config.archive_dir));
  store.cipher = std::make_unique<ArchiveCipher>(key);
  if (auto s = check_archive_key(key, key_check_path(config.key_file), store); !s) return fail(s.error());
  return store;
}

std::string key_check_path(const std::string& key_file) { return key_file + ".check"; }

Status check_archive_key(const ArchiveKey& key, const std::string& path, const ObjectStore& store) {
  ensure_sodium();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto recorded = fs::read_file(path);
    if (recorded) return compare_key_check(key, path, *recorded);
    if (!recorded.error().is_not_found()) return fail(with_path(recorded.error(), path));
    // First use of this archive's key, or an archive from before the check value.
    if (auto s = check_key_against_objects(store); !s) return s;
    auto written = fs::write_file(path, key_check_line(key), fs::WriteOptions::exclusive_secret());
    if (written) return {};
    // Another opener recorded it first: compare with theirs.
    if (written.error().kind != ErrorKind::AlreadyExists) return fail(with_context(written.error(), path + ": "));
  }
  return fail(ErrorKind::Other, path + ": cannot be read");
}

std::string store_fatal_line(const Config& config, const Error& error) {
  return "FATAL: encryption enabled but key unavailable (" + config.key_file + "): " + error.text + "\n";
}

}  // namespace pellor::keepd
