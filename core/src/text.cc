#include "text.h"

#include <bit>
#include <cstring>

#include "platform/byte_vector.h"

namespace pellor {
namespace {

// Length of the well-formed UTF-8 sequence at `p`, or the length of the
// maximal invalid subpart (at least 1) with `valid` false.
size_t scan_sequence(const unsigned char* p, size_t avail, bool& valid, char32_t& cp) {
  unsigned char b0 = p[0];
  valid = false;
  if (b0 < 0x80) {
    valid = true;
    cp = b0;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= avail) return i;
    unsigned char b = p[i];
    if (b < lo || b > hi) return i;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  valid = true;
  return need + 1;
}

}  // namespace

namespace {

// Checks p[i, n) one sequence at a time.
bool valid_utf8_from(const unsigned char* p, size_t n, size_t i) {
  while (i < n) {
    // Runs of ASCII are checked 32 bytes at a time, and a window holding a non-ASCII
    // byte moves straight to it.
    if (n - i >= 32) {
      // Four words in registers: an array here goes through the stack, which stalls.
      constexpr std::uint64_t kHigh = 0x8080808080808080ull;
      std::uint64_t w0, w1, w2, w3;
      std::memcpy(&w0, p + i, 8);
      std::memcpy(&w1, p + i + 8, 8);
      std::memcpy(&w2, p + i + 16, 8);
      std::memcpy(&w3, p + i + 24, 8);
      if (((w0 | w1 | w2 | w3) & kHigh) == 0) {
        i += 32;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        size_t k = 0;
        std::uint64_t high = w0 & kHigh;
        if (!high) k = 8, high = w1 & kHigh;
        if (!high) k = 16, high = w2 & kHigh;
        if (!high) k = 24, high = w3 & kHigh;
        i += k + static_cast<size_t>(std::countr_zero(high)) / 8;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // Two-byte letters (Latin, Greek, Cyrillic) are the usual non-ASCII ones.
    if (p[i] >= 0xC2 && p[i] <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    bool valid;
    char32_t cp;
    i += scan_sequence(p + i, n - i, valid, cp);
    if (!valid) return false;
  }
  return true;
}

// The bytes of `cur` that break UTF-8, given the 16 bytes before it: 0xFF there. A
// sequence is well formed when continuation bytes stand exactly where the lead bytes
// before them want them and no lead or second byte is out of its range; a sequence
// that runs past `cur` is checked with the next piece.
simd::Bytes16 utf8_faults(simd::Bytes16 cur, simd::Bytes16 before) {
  using namespace simd;
  const Bytes16 b1 = shifted_in<1>(cur, before), b2 = shifted_in<2>(cur, before), b3 = shifted_in<3>(cur, before);
  const Bytes16 continuation = at_least(cur, splat(0x80)) & at_most(cur, splat(0xBF));
  const Bytes16 wanted = at_least(b1, splat(0xC0)) | at_least(b2, splat(0xE0)) | at_least(b3, splat(0xF0));
  // C0 and C1 start only overlong forms, F5..FF nothing.
  const Bytes16 bad_lead = eq(cur | splat(0x01), splat(0xC1)) | at_least(cur, splat(0xF5));
  // After E0 and F0 the second byte rules out overlong forms, after ED surrogates,
  // after F4 code points above U+10FFFF.
  const Bytes16 bad_second = (eq(b1, splat(0xE0)) & at_most(cur, splat(0x9F))) |
                             (eq(b1, splat(0xED)) & at_least(cur, splat(0xA0))) |
                             (eq(b1, splat(0xF0)) & at_most(cur, splat(0x8F))) |
                             (eq(b1, splat(0xF4)) & at_least(cur, splat(0x90)));
  return (continuation ^ wanted) | bad_lead | bad_second;
}

// 0xFF where a lead byte among the last three of `last` wants bytes beyond it.
simd::Bytes16 unfinished(simd::Bytes16 last) {
  using namespace simd;
  alignas(16) static constexpr std::uint8_t kLeads[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xE0, 0xC0};
  // 0xFF itself is never valid, so its matches elsewhere change nothing.
  return at_least(last, load(kLeads));
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  using namespace simd;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  // Without vectors the check goes one sequence at a time.
  if constexpr (!kNative) return valid_utf8_from(p, n, i);
  Bytes16 before = splat(0), faults = splat(0);
  while (n - i >= 16) {
    // Runs of ASCII, the bulk of index files, pass 64 bytes at a time.
    if (n - i >= 64) {
      const Bytes16 a = load(p + i), b = load(p + i + 16), c = load(p + i + 32), d = load(p + i + 48);
      if (top_bits(a | b | c | d) == 0) {
        faults = faults | unfinished(before);
        before = d;
        i += 64;
        continue;
      }
    }
    const Bytes16 cur = load(p + i);
    faults = faults | (top_bits(cur) == 0 ? unfinished(before) : utf8_faults(cur, before));
    before = cur;
    i += 16;
  }
  if (top_bits(faults) != 0) return false;
  // The rest, from the start of a sequence that began before it.
  size_t from = i;
  for (size_t k = 1; k <= 3 && k <= i; ++k) {
    const unsigned char b = p[i - k];
    if (b < 0x80) break;
    if (b >= 0xC0) {
      from = i - k;
      break;
    }
  }
  return valid_utf8_from(p, n, from);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    bool valid;
    char32_t cp;
    size_t len = scan_sequence(p + i, n - i, valid, cp);
    if (valid)
      out.append(bytes.data() + i, len);
    else
      out.append("\xEF\xBF\xBD");
    i += len;
  }
  return out;
}

char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  bool valid;
  char32_t cp;
  size_t len = scan_sequence(p + pos, text.size() - pos, valid, cp);
  pos += len;
  return valid ? cp : U'\uFFFD';
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// Length of a white-space character that ends at `end`, or 0.
size_t white_space_before(std::string_view t, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    size_t start = end - len;
    unsigned char b = static_cast<unsigned char>(t[start]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t pos = start;
    char32_t cp = next_code_point(t, pos);
    return (pos == end && is_unicode_white_space(cp)) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t pos = begin;
    if (!is_unicode_white_space(next_code_point(text, pos))) break;
    begin = pos;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    size_t pos = i;
    bool ws = is_unicode_white_space(next_code_point(text, pos));
    if (ws) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i = pos;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace pellor
