// The time-stamp authority's reply: decode_chunked_body never gives more
// than it was given and undoes any chunking of any bytes; the reply checks
// accept a chunked 200 answer exactly when its body starts a DER SEQUENCE,
// and then give that body.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tsa.h"

namespace {

// Chunk sizes come from the bytes themselves, so every split gets tried.
std::string chunked(std::string_view body) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t n = std::min<size_t>(body.size() - pos, 1 + static_cast<unsigned char>(body[pos]) % 300);
    std::string hex;
    for (size_t v = n; v > 0; v /= 16) hex.insert(hex.begin(), kHex[v % 16]);
    out += hex + (body[pos] & 1 ? ";ext=1" : "") + "\r\n";
    out.append(body.substr(pos, n));
    out += "\r\n";
    pos += n;
  }
  return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(pellor::keepd::decode_chunked_body(bytes).size() <= size);
  FUZZ_CHECK(pellor::keepd::decode_chunked_body(chunked(bytes)) == bytes);

  if (auto body = pellor::keepd::extract_timestamp_reply(bytes)) {
    FUZZ_CHECK(!body->empty() && static_cast<unsigned char>(body->front()) == 0x30 && body->size() < size);
  }
  const std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(bytes);
  auto body = pellor::keepd::extract_timestamp_reply(reply);
  const bool der = !bytes.empty() && static_cast<unsigned char>(bytes.front()) == 0x30;
  FUZZ_CHECK(body.has_value() == der);
  if (body) FUZZ_CHECK(*body == bytes);
  return 0;
}
