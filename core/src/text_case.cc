// Full Unicode case mapping through ICU; kept apart so only this file needs ICU headers.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text.h"

namespace pellor {

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string unicode_upper(std::string_view text) {
  if (is_ascii(text)) return ascii_upper(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace pellor
