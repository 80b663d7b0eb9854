// parse_envelope on any bytes: the body offset stays inside the input, the
// addresses are unique, valid UTF-8 tokens, and the parser fed in two pieces
// agrees with the parse of the whole.
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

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
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  pellor::EnvelopeParser parser;
  size_t in_block = parser.feed(bytes.substr(0, cut));
  if (!parser.done()) in_block += parser.feed(bytes.substr(cut));
  const pellor::Envelope fed = std::move(parser).finish();
  FUZZ_CHECK(fed == env);
  if (env.body_offset != 0) FUZZ_CHECK(in_block == env.body_offset);
  return 0;
}
