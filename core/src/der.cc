/*
 * Builds DER tag-length-content elements and walks a stored time-stamp reply down to its message
 * imprint. read_der_element peels one element off the front of a view, and take adds a tag check.
 * read_reply_imprint calls take once per field in schema order, either narrowing to a constructed
 * element's content or stepping over a field it does not need.
 */
#include "der.h"

namespace pellor {

std::string encode_der_tlv(unsigned char tag, std::string_view content) {
  std::string out;
  // Leaves room for the tag byte and the longest length form.
  out.reserve(content.size() + 10);
  out.push_back(static_cast<char>(tag));
  size_t len = content.size();
  if (len < 128) {
    out.push_back(static_cast<char>(len));
  } else {
    std::string bytes;
    // Long form is big-endian with no leading zero bytes: 300 becomes 0x82 0x01 0x2C.
    for (size_t v = len; v != 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(0x80 | bytes.size()));
    out += bytes;
  }
  out.append(content);
  return out;
}

std::string encode_der_integer(std::string_view value) {
  while (value.size() > 1 && value.front() == '\0') value.remove_prefix(1);
  std::string v(value);
  if (!v.empty() && (static_cast<unsigned char>(v.front()) & 0x80)) v.insert(v.begin(), '\0');
  return encode_der_tlv(0x02, v);
}

std::optional<DerElement> read_der_element(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  DerElement e;
  e.tag = static_cast<unsigned char>(in[0]);
  // Low five bits all set mark a multi-byte tag number, which this reader refuses.
  if ((e.tag & 0x1F) == 0x1F) return std::nullopt;
  size_t pos = 2;
  size_t len = static_cast<unsigned char>(in[1]);
  if (len & 0x80) {
    size_t bytes = len & 0x7F;
    // A count of 0 is the indefinite length; more count bytes than a size_t holds would shift bits
    // out.
    if (bytes == 0 || bytes > sizeof(size_t) || in.size() < 2 + bytes) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    pos += bytes;
  }
  // No underflow here: the checks above keep pos at most in.size(). On any failure `in` is left as
  // it was.
  if (len > in.size() - pos) return std::nullopt;
  e.content = in.substr(pos, len);
  in.remove_prefix(pos + len);
  return e;
}

namespace {

// The content of the next element when it carries `tag`; `in` moves past it.
std::optional<std::string_view> take(std::string_view& in, unsigned char tag) {
  auto e = read_der_element(in);
  // A wrong tag still consumes the element, but every caller abandons the reply then.
  if (!e || e->tag != tag) return std::nullopt;
  return e->content;
}

}  // namespace

std::optional<MessageImprint> read_reply_imprint(std::string_view reply) {
  // TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken ContentInfo OPTIONAL }
  auto resp = take(reply, 0x30);
  if (!resp) return std::nullopt;
  if (!take(*resp, 0x30)) return std::nullopt;
  // ContentInfo ::= SEQUENCE { contentType OID, [0] EXPLICIT SignedData }
  auto token = take(*resp, 0x30);
  if (!token || !take(*token, 0x06)) return std::nullopt;
  auto explicit0 = take(*token, 0xA0);
  if (!explicit0) return std::nullopt;
  // SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo, ... }
  auto signed_data = take(*explicit0, 0x30);
  // The version INTEGER and the digestAlgorithms SET (0x31) are skipped; fields after
  // encapContentInfo are never reached.
  if (!signed_data || !take(*signed_data, 0x02) || !take(*signed_data, 0x31)) return std::nullopt;
  // EncapsulatedContentInfo ::= SEQUENCE { eContentType OID, [0] EXPLICIT OCTET STRING }
  auto encap = take(*signed_data, 0x30);
  if (!encap || !take(*encap, 0x06)) return std::nullopt;
  auto econtent = take(*encap, 0xA0);
  if (!econtent) return std::nullopt;
  auto octets = take(*econtent, 0x04);
  if (!octets) return std::nullopt;
  // TSTInfo ::= SEQUENCE { version, policy OID, messageImprint, ... }
  auto tst = take(*octets, 0x30);
  if (!tst || !take(*tst, 0x02) || !take(*tst, 0x06)) return std::nullopt;
  // MessageImprint ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, hashedMessage OCTET STRING }
  auto imprint = take(*tst, 0x30);
  if (!imprint) return std::nullopt;
  auto algorithm = take(*imprint, 0x30);
  if (!algorithm) return std::nullopt;
  auto oid = take(*algorithm, 0x06);
  // The algorithm's parameters, if any, are left unread.
  auto hashed = take(*imprint, 0x04);
  if (!oid || !hashed) return std::nullopt;
  return MessageImprint{std::string(*oid), std::string(*hashed)};
}

}  // namespace pellor
