// decode_encoded_words on any text: never crashes; valid UTF-8 in gives
// valid UTF-8 out, and text without "=?" comes back unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "meta.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = pellor::decode_encoded_words(text);
  if (pellor::is_valid_utf8(text)) FUZZ_CHECK(pellor::is_valid_utf8(out));
  if (text.find("=?") == std::string_view::npos) FUZZ_CHECK(out == text);
  return 0;
}
