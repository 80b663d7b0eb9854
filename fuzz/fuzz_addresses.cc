// extract_addresses on any bytes: every token is a piece of the input that
// keeps the token rules, in input order.
#include <cstdint>
#include <string>
#include <string_view>

#include "address.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pellor::AddressTokenizer tokenizer{text};
  // Each token must start at or after the previous token's end, so tokens never overlap and come
  // in input order.
  const char* last_end = text.data();
  size_t count = 0;
  while (auto token = pellor::next_address_token(tokenizer)) {
    FUZZ_CHECK(token->data() >= last_end && token->data() + token->size() <= text.data() + text.size());
    FUZZ_CHECK(token->size() >= 3 && token->front() != '@' && token->back() != '@');
    FUZZ_CHECK(token->find('@') != std::string_view::npos);
    for (char bad : {'"', '.'}) FUZZ_CHECK(token->front() != bad && token->back() != bad);
    for (char sep : {' ', '\t', '\n', '\r', ',', ';', '<', '>', '(', ')'})
      FUZZ_CHECK(token->find(sep) == std::string_view::npos);
    last_end = token->data() + token->size();
    ++count;
  }
  // The whole-text extraction must return as many addresses as the tokenizer gave tokens.
  FUZZ_CHECK(pellor::extract_addresses(text).size() == count);
  return 0;
}
