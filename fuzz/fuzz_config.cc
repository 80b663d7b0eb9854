// The configuration loader on any UTF-8 text (others are refused before
// parsing): keys and values come back trimmed, on one line, and writing the
// map out as "key = value" lines parses back to the same map; the service
// settings and the fail-closed switch build from any values.
#include <cstdint>
#include <string>
#include <string_view>

#include "config.h"
#include "filter_settings.h"
#include "fuzz_check.h"
#include "service_config.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!pellor::is_valid_utf8(text)) return 0;
  const pellor::ConfigMap map = pellor::parse_config_text(text);
  // A leading line, so that a key the text begins with U+FEFF is not read back as
  // the byte-order mark a file may start with.
  std::string written = "# written back\n";
  for (const auto& [key, value] : map) {
    FUZZ_CHECK(pellor::trim_white_space(key) == key && pellor::trim_white_space(value) == value);
    FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    FUZZ_CHECK(key.find('=') == std::string::npos && (key.empty() || key.front() != '#'));
    written += key + " = " + value + "\n";
    (void)pellor::parse_fail_closed(value);
  }
  FUZZ_CHECK(pellor::parse_config_text(written) == map);
  const pellor::keepd::Config config = pellor::keepd::build_config(map);
  FUZZ_CHECK(!config.archive_dir.empty() || map.contains("archive_dir"));
  return 0;
}
