// Byte searches the C library of every platform does not offer (memmem, memrchr).
#pragma once

#include <cstddef>

namespace pellor {

// First occurrence of needle[0, m) in hay[0, n), or null; an empty needle is found at hay.
const char* find_bytes(const char* hay, size_t n, const char* needle, size_t m);

// Last occurrence of `c` in p[0, n), or null.
const char* find_last_byte(const char* p, char c, size_t n);

}  // namespace pellor
