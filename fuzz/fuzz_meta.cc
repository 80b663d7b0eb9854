// parse_message_meta on any bytes: never crashes, sizes the whole input and
// gives valid UTF-8 in every text field.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "meta.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const pellor::MessageMeta meta = pellor::parse_message_meta(bytes);
  FUZZ_CHECK(meta.size == size);
  FUZZ_CHECK(meta.digest.empty());
  for (std::string_view text : {std::string_view(meta.from), std::string_view(meta.subject),
                                std::string_view(meta.date), std::string_view(meta.message_id),
                                std::string_view(meta.case_id), std::string_view(meta.retention)})
    FUZZ_CHECK(pellor::is_valid_utf8(text));
  for (const auto& address : meta.to) FUZZ_CHECK(address.find('@') != std::string::npos);
  FUZZ_CHECK(pellor::parse_message_meta(bytes) == meta);
  return 0;
}
