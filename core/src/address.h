// Address tokens: the pieces of a header value or envelope line that look
// like mail addresses. No grammar, no case change, no de-duplication.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellor {

// One walk over a text. Tokens are slices of `text`, which must outlive the
// walk. Start a walk with `AddressTokenizer{text}`.
struct AddressTokenizer {
  std::string_view text;
  size_t piece_start = 0;  // where the next piece begins
  size_t scan_pos = 0;     // how far the separator scan has read
  bool finished = false;
};

// Advances to the next piece that carries an inner "@" (at least 3 bytes,
// neither first nor last byte "@", after trimming '"' and '.' from both
// ends). Pieces are cut at Unicode white space and at ( ) , ; < >.
// Returns nothing at the end of the text. Never allocates.
std::optional<std::string_view> next_address_token(AddressTokenizer& tokenizer);

// Every address token of the text, in order, as owned copies.
std::vector<std::string> extract_addresses(std::string_view text);

}  // namespace pellor
