// The envelope block at the head of a mail server queue file: sender and
// every recipient (blind copies included), then the message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellor {

struct Envelope {
  std::optional<std::string> sender;    // absent when no sender line names an address
  std::vector<std::string> recipients;  // first-seen order, no two byte-equal
  std::size_t body_offset = 0;          // where the message begins; 0 without an envelope

  bool operator==(const Envelope&) const = default;
};

// Never fails. A file has an envelope block only when it starts with an
// upper-case ASCII letter and a space and holds a blank line (CR LF CR LF
// preferred, else LF LF). Lines starting "P" or "S" name the sender (the
// first address token of the first such line that has one), lines starting
// "R" name recipients; other lines are ignored. Invalid UTF-8 in the block
// reads as U+FFFD.
Envelope parse_envelope(std::string_view bytes);

}  // namespace pellor
