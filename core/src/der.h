// Minimal DER (X.690) writers for the time-stamp request, and the reader that
// finds the message imprint in a stored time-stamp reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellor {

// Tag byte, definite-form length, content.
std::string encode_der_tlv(unsigned char tag, std::string_view content);
// INTEGER (0x02) of an unsigned big-endian number: leading zeros dropped,
// one 0x00 added when the top bit is set.
std::string encode_der_integer(std::string_view value);

// One element read from the front of `in`: its tag byte and content; `in`
// then starts after it. None for anything but a definite-form element that
// fits (long tags and indefinite lengths are not DER).
struct DerElement {
  unsigned char tag = 0;
  std::string_view content;
};
std::optional<DerElement> read_der_element(std::string_view& in);

// The message imprint a time-stamp reply (TimeStampResp, RFC 3161) vouches for:
// the hash algorithm's OID content and the hashed message. None when the reply
// holds no token or cannot be read as one.
struct MessageImprint {
  std::string algorithm_oid;
  std::string hashed_message;
};
std::optional<MessageImprint> read_reply_imprint(std::string_view reply);

// The OID content of SHA-256 (2.16.840.1.101.3.4.2.1).
inline constexpr std::string_view kSha256OidContent = "\x60\x86\x48\x01\x65\x03\x04\x02\x01";

}  // namespace pellor
