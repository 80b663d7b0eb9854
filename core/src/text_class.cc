// Unicode character classes through ICU; kept apart so only this file needs its headers.
#include <unicode/uchar.h>

#include "text.h"

namespace pellor {

bool is_invisible_character(char32_t cp) {
  if (cp < 0x80) return false;
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_FORMAT_CHAR || type == U_SPACE_SEPARATOR;
}

}  // namespace pellor
