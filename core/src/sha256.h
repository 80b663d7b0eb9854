// Incremental SHA-256 (FIPS 180-4) and lowercase hex.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellor {

// The running hash. block holds block_len pending bytes (below 64 between calls), and total_bits
// is eight times every byte given to sha256_update. The defaults start a new hash.
struct Sha256 {
  unsigned char block[64] = {};
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned block_len = 0;
  std::uint64_t total_bits = 0;
};

using Sha256Bytes = std::array<unsigned char, 32>;

// Mixes one 64-byte block into state, leaving block_len and total_bits alone.
void sha256_compress(Sha256& s, const unsigned char* block);
void sha256_update(Sha256& s, std::string_view bytes);
Sha256Bytes sha256_finalize(Sha256& s);

std::string to_lower_hex(std::string_view bytes);
inline std::string to_lower_hex(const Sha256Bytes& b) {
  return to_lower_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The `digest` of a byte string: 64 lowercase hex characters.
std::string sha256_hex(std::string_view bytes);
Sha256Bytes sha256_bytes(std::string_view bytes);

}  // namespace pellor
