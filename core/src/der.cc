#include "der.h"

namespace pellor {

std::string encode_der_tlv(unsigned char tag, std::string_view content) {
  std::string out;
  out.reserve(content.size() + 10);
  out.push_back(static_cast<char>(tag));
  size_t len = content.size();
  if (len < 128) {
    out.push_back(static_cast<char>(len));
  } else {
    std::string bytes;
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

}  // namespace pellor
