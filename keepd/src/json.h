// JSON text pieces for the service's machine-readable output.
#pragma once

#include <string>
#include <string_view>

namespace pellor::keepd {

// The text as a quoted JSON string: TAB, LF, CR, quotation mark and backslash
// get their short escapes, other characters below U+0020 become \u00xx
// (lowercase hex); everything from U+0020 up, DEL and non-ASCII included,
// stays as it is.
std::string encode_json_string(std::string_view text);

}  // namespace pellor::keepd
