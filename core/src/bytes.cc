#include "bytes.h"

#include <cstring>

namespace pellor {

const char* find_bytes(const char* hay, size_t n, const char* needle, size_t m) {
  if (m == 0) return hay;
  if (n < m) return nullptr;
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

const char* find_last_byte(const char* p, char c, size_t n) {
  while (n > 0) {
    --n;
    if (p[n] == c) return p + n;
  }
  return nullptr;
}

}  // namespace pellor
