// Bytes in a named character set turned into UTF-8 text, for the encoded
// words of mail headers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pellor {

// Converts text from the character sets that mail headers name. Labels are
// matched without regard to ASCII case. ISO-8859-1, latin1, US-ASCII and the
// other windows-1252 labels of the WHATWG Encoding Standard read as
// windows-1252; ISO-8859-16 and its registered aliases read by a table of
// their own; a label the converter library does not know reads as UTF-8.
// Every invalid or unmapped sequence becomes U+FFFD; the result is always
// valid UTF-8. Keeps the last converter opened, so a decoder belongs to one
// thread.
class CharsetDecoder {
 public:
  CharsetDecoder();
  ~CharsetDecoder();
  CharsetDecoder(const CharsetDecoder&) = delete;
  CharsetDecoder& operator=(const CharsetDecoder&) = delete;

  // A U+FEFF that begins a UTF-16 or UTF-32 text is its byte-order mark and
  // is dropped, whether the label names the byte order or not.
  std::string decode(std::string_view charset, std::string_view bytes);

  // Whether adjacent encoded words of `charset` decode one by one, their texts
  // joined, rather than as joined bytes: a stateful encoding (ISO-2022-*)
  // ends each word in its initial state, so joined bytes would put one shift
  // sequence right after another, and UTF-16 and UTF-32 words may each begin
  // with a byte-order mark.
  bool decodes_word_by_word(std::string_view charset);

  // Whether a text in `charset`, fed piece by piece, would end inside a
  // character if it ended here, so that a further piece could complete it.
  // The first piece of a text comes with `first`; the pieces of one text
  // come in order and no other text's pieces go between them.
  bool ends_inside_character(std::string_view charset, std::string_view piece, bool first);

 private:
  void select(std::string_view charset);

  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// Whether two labels are equal once trimmed, lower-cased and stripped of a
// "*" language tag.
bool same_charset(std::string_view a, std::string_view b);

// windows-1252 as the WHATWG Encoding Standard defines it (0x81, 0x8D, 0x8F,
// 0x90 and 0x9D read as the C1 controls of the same value).
std::string decode_windows_1252(std::string_view bytes);

}  // namespace pellor
