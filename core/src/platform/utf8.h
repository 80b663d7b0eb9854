// The one UTF-8 encoder, here at the bottom so the platform layer's own text
// conversions use it too.
#pragma once

#include <string>

namespace pellor {

// Appends the UTF-8 form of a code point. Nothing is checked: a lone surrogate
// gets its generalized three-byte form, which no UTF-8 check takes for a character.
void append_utf8(std::string& out, char32_t cp);

}  // namespace pellor
