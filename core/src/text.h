// Text helpers shared by both programs: UTF-8, Unicode white space, ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"  // append_utf8

namespace pellor {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subsequence with one U+FFFD
// (the "substitution of maximal subparts" practice of Unicode).
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes the code point starting at `pos` and advances `pos`; an invalid
// sequence yields U+FFFD and advances past its maximal invalid subpart.
char32_t next_code_point(std::string_view text, size_t& pos);

// The Unicode White_Space property: TAB, LF, VT, FF, CR, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t cp);

// Characters that show as nothing or as an ordinary blank: the format
// characters (Cf, e.g. U+200B, U+FEFF) and the space separators (Zs) other
// than the blank itself (e.g. U+00A0).
bool is_invisible_character(char32_t cp);

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);
// Whether the text is empty or only white space.
bool is_blank(std::string_view text);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// ASCII-only case changes; every other byte stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool is_ascii(std::string_view text);

// Full Unicode case mapping of valid UTF-8 text (root locale, final sigma
// rule when lowering); pure ASCII takes a fast path.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// Decimal unsigned 64-bit number: optional single "+", one or more ASCII
// digits, nothing else, no overflow.
bool parse_u64(std::string_view text, std::uint64_t& out);

}  // namespace pellor
