// Sixteen bytes handled at once: SSE2 where the compiler targets it (every x86-64),
// plain loops elsewhere, with the same results. Only what the text scans need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pellor::simd {

#if defined(__SSE2__)

inline constexpr bool kNative = true;

struct Bytes16 {
  __m128i v;
};

inline Bytes16 load(const void* p) { return {_mm_loadu_si128(static_cast<const __m128i*>(p))}; }
inline Bytes16 splat(std::uint8_t b) { return {_mm_set1_epi8(static_cast<char>(b))}; }
inline Bytes16 operator|(Bytes16 a, Bytes16 b) { return {_mm_or_si128(a.v, b.v)}; }
inline Bytes16 operator&(Bytes16 a, Bytes16 b) { return {_mm_and_si128(a.v, b.v)}; }
inline Bytes16 operator^(Bytes16 a, Bytes16 b) { return {_mm_xor_si128(a.v, b.v)}; }
// 0xFF in each byte where the condition holds, else 0.
inline Bytes16 eq(Bytes16 a, Bytes16 b) { return {_mm_cmpeq_epi8(a.v, b.v)}; }
inline Bytes16 at_least(Bytes16 a, Bytes16 b) { return {_mm_cmpeq_epi8(_mm_max_epu8(a.v, b.v), a.v)}; }
inline Bytes16 at_most(Bytes16 a, Bytes16 b) { return {_mm_cmpeq_epi8(_mm_min_epu8(a.v, b.v), a.v)}; }
// Bit i is the top bit of byte i.
inline std::uint32_t top_bits(Bytes16 a) { return static_cast<std::uint32_t>(_mm_movemask_epi8(a.v)); }
// Byte i of the result is byte i - K of the 32 bytes `before` then `cur`.
template <int K>
inline Bytes16 shifted_in(Bytes16 cur, Bytes16 before) {
  return {_mm_or_si128(_mm_slli_si128(cur.v, K), _mm_srli_si128(before.v, 16 - K))};
}

#else

inline constexpr bool kNative = false;

struct Bytes16 {
  std::uint8_t b[16];
};

namespace detail {
template <typename F>
inline Bytes16 each(Bytes16 a, Bytes16 b, F f) {
  Bytes16 out;
  for (int i = 0; i < 16; ++i) out.b[i] = f(a.b[i], b.b[i]);
  return out;
}
}  // namespace detail

inline Bytes16 load(const void* p) {
  Bytes16 out;
  std::memcpy(out.b, p, 16);
  return out;
}
inline Bytes16 splat(std::uint8_t b) {
  Bytes16 out;
  std::memset(out.b, b, 16);
  return out;
}
inline Bytes16 operator|(Bytes16 a, Bytes16 b) {
  return detail::each(a, b, [](std::uint8_t x, std::uint8_t y) { return static_cast<std::uint8_t>(x | y); });
}
inline Bytes16 operator&(Bytes16 a, Bytes16 b) {
  return detail::each(a, b, [](std::uint8_t x, std::uint8_t y) { return static_cast<std::uint8_t>(x & y); });
}
inline Bytes16 operator^(Bytes16 a, Bytes16 b) {
  return detail::each(a, b, [](std::uint8_t x, std::uint8_t y) { return static_cast<std::uint8_t>(x ^ y); });
}
inline Bytes16 eq(Bytes16 a, Bytes16 b) {
  return detail::each(a, b, [](std::uint8_t x, std::uint8_t y) { return std::uint8_t(x == y ? 0xFF : 0); });
}
inline Bytes16 at_least(Bytes16 a, Bytes16 b) {
  return detail::each(a, b, [](std::uint8_t x, std::uint8_t y) { return std::uint8_t(x >= y ? 0xFF : 0); });
}
inline Bytes16 at_most(Bytes16 a, Bytes16 b) {
  return detail::each(a, b, [](std::uint8_t x, std::uint8_t y) { return std::uint8_t(x <= y ? 0xFF : 0); });
}
inline std::uint32_t top_bits(Bytes16 a) {
  std::uint32_t out = 0;
  for (int i = 0; i < 16; ++i) out |= static_cast<std::uint32_t>(a.b[i] >> 7) << i;
  return out;
}
template <int K>
inline Bytes16 shifted_in(Bytes16 cur, Bytes16 before) {
  Bytes16 out;
  for (int i = 0; i < 16; ++i) out.b[i] = i >= K ? cur.b[i - K] : before.b[16 - K + i];
  return out;
}

#endif

}  // namespace pellor::simd
