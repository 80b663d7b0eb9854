/*
 * Computes SHA-256 over a stream of bytes. sha256_update keeps up to 63 pending bytes in the
 * Sha256 struct's block and hands each full 64-byte block to compress_blocks, which mixes it into
 * the eight-word state. Whole blocks in the input are compressed where they lie, without a copy.
 * sha256_finalize pads the last partial block with the total bit count and writes the state out as
 * 32 big-endian bytes. sha256_bytes and sha256_hex run update and finalize on a fresh state.
 */
#include "sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pellor {
namespace {

// One word per round, read as kRound[i] by round i, 0 to 63.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// memcpy plus a byte swap compiles to one load and one bswap (or a movbe).
inline std::uint32_t load_be32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// Writes v most significant byte first; on a big-endian host the memcpy alone does it.
inline void store_be32(unsigned char* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, 4);
}

// Used only for the message bit length at bytes 56 to 63 of the last block.
inline void store_be64(unsigned char* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, 8);
}

// Rotations nested rather than side by side (ror(ror(ror(x,9)^x,11)^x,2) is
// ror 2^13^22): fewer register copies, measurably faster on x86-64.
inline std::uint32_t big_sigma0(std::uint32_t x) { return std::rotr(std::rotr(std::rotr(x, 9) ^ x, 11) ^ x, 2); }
// Nested the same way: ror(ror(ror(x,14)^x,5)^x,6) is ror 6^11^25.
inline std::uint32_t big_sigma1(std::uint32_t x) { return std::rotr(std::rotr(std::rotr(x, 14) ^ x, 5) ^ x, 6); }
inline std::uint32_t small_sigma0(std::uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
// Takes f's bit where e has a 1 and g's where it has a 0: e=1 gives g^f^g = f, e=0 gives g.
inline std::uint32_t choose(std::uint32_t e, std::uint32_t f, std::uint32_t g) { return g ^ (e & (f ^ g)); }
inline std::uint32_t majority(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  // Same as (a&b)|(c&(a|b)); a^b here is the next round's b^c.
  return b ^ ((a ^ b) & (b ^ c));
}

// The schedule lives in a 16-word ring, so the working set stays in registers
// and the L1 line; rounds are written out eight at a time with the variables
// renamed instead of shifted.
#define PELLOR_SHA_ROUND(a, b, c, d, e, f, g, h, i, w)                          \
  do {                                                                          \
    std::uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + kRound[i] + (w);  \
    std::uint32_t t2 = big_sigma0(a) + majority(a, b, c);                       \
    d += t1;                                                                    \
    h = t1 + t2;                                                                \
  } while (0)

// Slot j&15 still holds W[j-16] and is overwritten with W[j]. For j=16, slot 0 (W0) gains sigma1
// of slot 14 (W14), slot 9 (W9) and sigma0 of slot 1 (W1).
#define PELLOR_SHA_EXPAND(j)                                                            \
  (m[(j) & 15] += small_sigma1(m[((j) + 14) & 15]) + m[((j) + 9) & 15] +                \
                  small_sigma0(m[((j) + 1) & 15]))

// Each round changes only d and h. The next round takes the names shifted by one, so this round's
// h serves as its a. After eight rounds every name is back in its place, so the additions into
// state line up.
#define PELLOR_SHA_EIGHT(i, W)                          \
  PELLOR_SHA_ROUND(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0)); \
  PELLOR_SHA_ROUND(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)); \
  PELLOR_SHA_ROUND(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2)); \
  PELLOR_SHA_ROUND(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3)); \
  PELLOR_SHA_ROUND(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4)); \
  PELLOR_SHA_ROUND(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5)); \
  PELLOR_SHA_ROUND(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6)); \
  PELLOR_SHA_ROUND(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7))

// Rounds 0 to 15 read the block's big-endian words and keep them in the ring for later expansion.
#define PELLOR_SHA_W_LOAD(j) (m[(j)] = load_be32(block + 4 * (j)))
#define PELLOR_SHA_W_NEXT(j) PELLOR_SHA_EXPAND(j)

// Hashes count consecutive 64-byte blocks into state, one after another; a count of 0 leaves state
// unchanged.
void compress_blocks(std::uint32_t* state, const unsigned char* block, std::size_t count) {
  for (; count > 0; --count, block += 64) {
    std::uint32_t m[16];
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    PELLOR_SHA_EIGHT(0, PELLOR_SHA_W_LOAD);
    PELLOR_SHA_EIGHT(8, PELLOR_SHA_W_LOAD);
    PELLOR_SHA_EIGHT(16, PELLOR_SHA_W_NEXT);
    PELLOR_SHA_EIGHT(24, PELLOR_SHA_W_NEXT);
    PELLOR_SHA_EIGHT(32, PELLOR_SHA_W_NEXT);
    PELLOR_SHA_EIGHT(40, PELLOR_SHA_W_NEXT);
    PELLOR_SHA_EIGHT(48, PELLOR_SHA_W_NEXT);
    PELLOR_SHA_EIGHT(56, PELLOR_SHA_W_NEXT);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#undef PELLOR_SHA_W_NEXT
#undef PELLOR_SHA_W_LOAD
#undef PELLOR_SHA_EIGHT
#undef PELLOR_SHA_EXPAND
#undef PELLOR_SHA_ROUND

}  // namespace

// Mixes in the 64 bytes at block directly; block_len and total_bits stay as they are.
void sha256_compress(Sha256& s, const unsigned char* block) { compress_blocks(s.state, block, 1); }

void sha256_update(Sha256& s, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Counted up front for every byte passed, whether it is compressed now or buffered.
  s.total_bits += static_cast<std::uint64_t>(n) * 8;
  // Pending bytes are topped up first. With block_len 60 and 10 new bytes, 4 complete the block,
  // it is compressed, and the other 6 go on below.
  if (s.block_len != 0) {
    std::size_t take = std::min<std::size_t>(64 - s.block_len, n);
    std::memcpy(s.block + s.block_len, p, take);
    s.block_len += static_cast<unsigned>(take);
    p += take;
    n -= take;
    // The input ran out before the block was full; it stays pending.
    if (s.block_len < 64) return;
    compress_blocks(s.state, s.block, 1);
    s.block_len = 0;
  }
  // Whole blocks straight from the input: no copy through `block`.
  std::size_t whole = n / 64;
  if (whole > 0) {
    compress_blocks(s.state, p, whole);
    p += whole * 64;
    n -= whole * 64;
  }
  // Fewer than 64 bytes remain, kept at the start of block; an exact multiple of 64 leaves
  // block_len 0.
  if (n > 0) std::memcpy(s.block, p, n);
  s.block_len = static_cast<unsigned>(n);
}

Sha256Bytes sha256_finalize(Sha256& s) {
  // One or two padding blocks: 0x80, zeros up to byte 56, then the bit length.
  s.block[s.block_len++] = 0x80;
  // block_len is below 64 on entry, so the 0x80 always fits. From 56 pending bytes it becomes 57:
  // the length no longer fits, so this block is zero-filled and compressed and a second block
  // carries the length. From 55 it becomes 56, and one block suffices.
  if (s.block_len > 56) {
    std::memset(s.block + s.block_len, 0, 64 - s.block_len);
    compress_blocks(s.state, s.block, 1);
    s.block_len = 0;
  }
  std::memset(s.block + s.block_len, 0, 56 - s.block_len);
  store_be64(s.block + 56, s.total_bits);
  compress_blocks(s.state, s.block, 1);
  // state and total_bits are not reset, so another hash needs a fresh Sha256.
  s.block_len = 0;
  Sha256Bytes out;
  for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, s.state[i]);
  return out;
}

// Two digits per byte, high nibble first: 0xA5 gives "a5". Empty input gives "".
std::string to_lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

Sha256Bytes sha256_bytes(std::string_view bytes) {
  Sha256 s;
  sha256_update(s, bytes);
  return sha256_finalize(s);
}

std::string sha256_hex(std::string_view bytes) { return to_lower_hex(sha256_bytes(bytes)); }

}  // namespace pellor
