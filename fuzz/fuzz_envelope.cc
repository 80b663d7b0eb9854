// parse_envelope on any bytes: the body offset stays inside the input, and
// the addresses are unique, valid UTF-8 tokens.
#include <cstdint>
#include <set>
#include <string_view>

#include "envelope.h"
#include "fuzz_check.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const pellor::Envelope env = pellor::parse_envelope(bytes);
  FUZZ_CHECK(env.body_offset <= size);
  if (env.body_offset == 0) FUZZ_CHECK(!env.sender && env.recipients.empty());
  std::set<std::string_view> seen;
  for (const auto& r : env.recipients) {
    FUZZ_CHECK(pellor::is_valid_utf8(r) && r.find('@') != std::string_view::npos);
    FUZZ_CHECK(seen.insert(r).second);
  }
  if (env.sender) FUZZ_CHECK(pellor::is_valid_utf8(*env.sender));
  return 0;
}
