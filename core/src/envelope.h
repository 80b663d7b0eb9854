// The envelope block at the head of a mail server queue file: sender and
// every recipient (blind copies included), then the message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pellor {

struct Envelope {
  std::optional<std::string> sender;    // absent when no sender line names an address
  std::vector<std::string> recipients;  // first-seen order, no two byte-equal
  std::size_t body_offset = 0;          // where the message begins; 0 without an envelope

  bool operator==(const Envelope&) const = default;
};

// Never fails. A file has an envelope block only when it starts with an
// upper-case ASCII letter and a space and holds a blank line; the block ends
// with the first blank line, whether it ends in LF or CR LF. Lines starting
// "P" or "S" name the sender (the first address token of the first such line
// that has one), lines starting "R" name recipients; other lines are ignored.
// Invalid UTF-8 in the block reads as U+FFFD.
Envelope parse_envelope(std::string_view bytes);

// parse_envelope fed piece by piece from the head of a file, so that only the
// envelope is held, never the message behind it. Lines that are ignored are
// not kept either.
class EnvelopeParser {
 public:
  // Takes the next bytes of the file; returns how many of them belong to the
  // envelope block (the rest, once done(), is the start of the message).
  std::size_t feed(std::string_view bytes);
  // The block has ended, or the file has been seen to have none.
  bool done() const { return done_; }
  // The envelope of the bytes fed; the empty one when the block never ended.
  Envelope finish() &&;

 private:
  void take(std::string_view piece);
  bool end_line();  // true for the blank line that ends the block

  Envelope env_;
  std::unordered_set<std::string> seen_;
  std::string line_;         // the current line, when it is one that is read
  std::size_t line_len_ = 0;
  char line_first_ = 0;
  bool keep_line_ = false;
  std::size_t offset_ = 0;   // bytes fed so far that belong to the block
  bool done_ = false;
  bool no_block_ = false;
};

}  // namespace pellor
