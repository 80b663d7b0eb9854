#include "bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/byte_vector.h"

namespace pellor {
namespace {

inline unsigned pair_hash(unsigned char before, unsigned char last) {
  return ((static_cast<unsigned>(before) << 3) ^ last) & 0xFFu;
}

template <bool kBlind>
inline unsigned char fold(unsigned char c) {
  if constexpr (kBlind) return static_cast<unsigned>(c - 'A') < 26u ? static_cast<unsigned char>(c + 32) : c;
  return c;
}

template <bool kBlind>
bool same_bytes(const unsigned char* text, const char* needle, size_t m) {
  if constexpr (!kBlind) return std::memcmp(text, needle, m) == 0;
  for (size_t i = 0; i < m; ++i)
    if (fold<true>(text[i]) != static_cast<unsigned char>(needle[i])) return false;
  return true;
}

// Below this, building the table costs more than it saves.
constexpr size_t kShortHaystack = 64;

const char* find_by_first_byte(const char* hay, size_t n, const char* needle, size_t m) {
  const char first = needle[0];
  const char* p = hay;
  const char* const last = hay + (n - m);  // the last place a match may start
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, first, static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p + 1, needle + 1, m - 1) == 0) return p;
    ++p;
  }
  return nullptr;
}

}  // namespace

ByteFinder::ByteFinder(std::string_view needle, bool ascii_case_blind) : needle_(needle), blind_(ascii_case_blind) {
  const size_t m = needle_.size();
  if (m < 2) return;
  const auto* s = reinterpret_cast<const unsigned char*>(needle_.data());
  const size_t m1 = m - 1;
  // Case-blind, a pair is entered in each case of its letters, so the search looks the
  // text's bytes up as they are and folds only to compare.
  auto spellings = [&](unsigned char c) {
    const bool letter = ascii_case_blind && c >= 'a' && c <= 'z';
    return std::array<unsigned char, 2>{c, letter ? static_cast<unsigned char>(c - 32) : c};
  };
  auto enter = [&](size_t i, auto&& set) {
    for (unsigned char a : spellings(s[i - 1]))
      for (unsigned char b : spellings(s[i])) set(pair_hash(a, b));
  };
  // Later (further right) pairs overwrite earlier ones: of several pairs with one hash the
  // rightmost gives the smallest shift, the safe one.
  for (size_t i = 1; i < m1; ++i) enter(i, [&](unsigned h) { end_of_pair_[h] = static_cast<std::uint32_t>(i); });
  // After a failed compare, the shift that lines up the nearest earlier pair that could
  // end the window, whichever spelling it is in.
  std::uint32_t nearest = 0;
  enter(m1, [&](unsigned h) { nearest = std::max(nearest, end_of_pair_[h]); });
  shift_after_miss_ = m1 - nearest;
  enter(m1, [&](unsigned h) { end_of_pair_[h] = static_cast<std::uint32_t>(m1); });
}

const char* ByteFinder::find(const char* hay, size_t n) const {
  return blind_ ? find_in<true>(hay, n) : find_in<false>(hay, n);
}

template <bool kBlind>
const char* ByteFinder::find_in(const char* hay, size_t n) const {
  const size_t m = needle_.size();
  if (m == 0) return hay;
  if (n < m) return nullptr;
  const auto* h = reinterpret_cast<const unsigned char*>(hay);
  if (m == 1) {
    if constexpr (!kBlind) return static_cast<const char*>(std::memchr(hay, needle_[0], n));
    for (size_t i = 0; i < n; ++i)
      if (fold<true>(h[i]) == static_cast<unsigned char>(needle_[0])) return hay + i;
    return nullptr;
  }
  const size_t m1 = m - 1;
  if constexpr (kBlind && simd::kNative) {
    // Sixteen windows at a time: only those whose first and last bytes are the needle's,
    // in either case, are compared whole. This beats the pair table here, where each
    // lookup must allow both cases and so skips less; the windows left go to the table.
    using namespace simd;
    const auto* s = reinterpret_cast<const unsigned char*>(needle_.data());
    auto case_bit = [](unsigned char c) { return splat(c >= 'a' && c <= 'z' ? 0x20 : 0); };
    const Bytes16 first = splat(s[0]), last = splat(s[m1]), first_case = case_bit(s[0]), last_case = case_bit(s[m1]);
    size_t i = 0;
    for (; i + m1 + 16 <= n; i += 16) {
      std::uint32_t bits = top_bits(eq(load(h + i) | first_case, first) & eq(load(h + i + m1) | last_case, last));
      while (bits != 0) {
        const size_t at = i + static_cast<size_t>(std::countr_zero(bits));
        if (same_bytes<true>(h + at + 1, needle_.data() + 1, m - 2)) return hay + at;
        bits &= bits - 1;
      }
    }
    h += i;
    n -= i;
  }
  const unsigned char* const q_last = h + n - 1;  // the last byte a window may end on
  const unsigned char* q = h;                     // the window's last byte, one step before
  for (;;) {
    size_t end = 0;
    do {
      q += m1;
      if (q > q_last) return nullptr;
      end = end_of_pair_[pair_hash(q[-1], q[0])];
    } while (end == 0);
    if (end < m1) {
      q -= end;  // the next step lines that pair up with the needle's
      continue;
    }
    const unsigned char* start = q - m1;
    if (same_bytes<kBlind>(start, needle_.data(), m)) return reinterpret_cast<const char*>(start);
    q = q + shift_after_miss_ - m1;
  }
}

const char* find_bytes(const char* hay, size_t n, const char* needle, size_t m) {
  if (m == 0) return hay;
  if (n < m) return nullptr;
  if (n < kShortHaystack || m == 1) return find_by_first_byte(hay, n, needle, m);
  return ByteFinder(std::string_view(needle, m)).find(hay, n);
}

const char* find_last_byte(const char* p, char c, size_t n) {
  if constexpr (simd::kNative) {
    const simd::Bytes16 wanted = simd::splat(static_cast<std::uint8_t>(c));
    for (; n >= 16; n -= 16) {
      const std::uint32_t bits = simd::top_bits(simd::eq(simd::load(p + n - 16), wanted));
      if (bits != 0) return p + n - 16 + (31 - std::countl_zero(bits));
    }
  }
  while (n > 0) {
    --n;
    if (p[n] == c) return p + n;
  }
  return nullptr;
}

}  // namespace pellor
