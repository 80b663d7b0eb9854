// Spool record provenance lines and the message metadata read from a record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellor {

struct MessageMeta {
  std::string digest;  // set by the ingest pass, not by the parser
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string date;
  std::string message_id;
  std::string case_id;
  std::string retention;
  std::uint64_t captured = 0;
  std::uint64_t size = 0;

  bool operator==(const MessageMeta&) const = default;
};

// Never fails; any bytes give a record.
MessageMeta parse_message_meta(std::string_view bytes);

// Decodes RFC 2047 encoded words of a header value. Never fails. The white
// space between adjacent encoded words is dropped, and adjacent words of one
// charset (B and Q alike) decode together, so a character split over two
// words comes out whole; words of ISO-2022-* and UTF-16/32 decode one by one,
// their texts joined, unless a word ends inside a character. A word that does
// not decode stays as written.
std::string decode_encoded_words(std::string_view text);

}  // namespace pellor
