// Byte searches the C library of every platform does not offer (memmem, memrchr).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellor {

// Finds one needle in many haystacks. Horspool's method on pairs of bytes: the window's
// last two bytes are looked up, so a needle whose bytes are common in the text still moves
// by nearly its length at a time; a pair the needle does not hold moves it by a fixed step,
// which keeps the next load independent of the last. The table is built once.
class ByteFinder {
 public:
  // With `ascii_case_blind`, A-Z in the text match a-z in the needle, which must hold no
  // A-Z itself; other bytes match only themselves. Case-blind, where sixteen-byte vectors
  // are at hand, the windows are tested sixteen at a time by their first and last bytes
  // and the table serves only the last few.
  explicit ByteFinder(std::string_view needle, bool ascii_case_blind = false);

  // First occurrence of the needle in hay[0, n), or null; an empty needle is found at hay.
  const char* find(const char* hay, size_t n) const;
  std::string_view needle() const { return needle_; }

 private:
  template <bool kBlind>
  const char* find_in(const char* hay, size_t n) const;

  std::string needle_;
  bool blind_ = false;
  // By hashed byte pair: where the rightmost such pair ends in the needle (1 .. size - 1), or 0.
  std::array<std::uint32_t, 256> end_of_pair_{};
  size_t shift_after_miss_ = 1;  // after a failed compare at a window ending in the last pair
};

// First occurrence of needle[0, m) in hay[0, n), or null; an empty needle is found at hay.
// For one needle over many haystacks, keep a ByteFinder instead.
const char* find_bytes(const char* hay, size_t n, const char* needle, size_t m);

// Last occurrence of `c` in p[0, n), or null.
const char* find_last_byte(const char* p, char c, size_t n);

}  // namespace pellor
