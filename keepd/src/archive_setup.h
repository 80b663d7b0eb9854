// Whether the configured archive was ever set up, so that a wrong or missing
// configuration is not checked as an empty, sound archive.
#pragma once

#include <optional>
#include <string>

#include "service_config.h"

namespace pellor::keepd {

// "<archive_dir> was never set up (no .staging folder, no manifest in
// <manifest_dir>, no catalog.tsv in <index_dir>)" when none of the three that
// init or the first archived record leave behind is there and archive_dir is
// missing or empty; none otherwise (a folder that cannot be listed included:
// the check itself reports it).
std::optional<std::string> archive_never_set_up(const Config& config);

// What to do about it, naming the configuration read: "; run keepd init with
// this configuration (<file>), or set PELLOR_KEEPD_CFG to the archive's keepd.cfg".
std::string never_set_up_advice(const Config& config);

}  // namespace pellor::keepd
