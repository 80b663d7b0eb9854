// Minimal DER (X.690) writers for the time-stamp request.
#pragma once

#include <string>
#include <string_view>

namespace pellor {

// Tag byte, definite-form length, content.
std::string encode_der_tlv(unsigned char tag, std::string_view content);
// INTEGER (0x02) of an unsigned big-endian number: leading zeros dropped,
// one 0x00 added when the top bit is set.
std::string encode_der_integer(std::string_view value);

}  // namespace pellor
