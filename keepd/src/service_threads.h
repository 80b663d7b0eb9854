// Bodies of the two server threads of `keepd run`. Each owns its copy of the
// configuration and runs until the process ends; a server that fails ends only
// its own thread, with its message on standard error.
#pragma once

#include "service_config.h"

namespace pellor::keepd {

void run_api_thread(Config config);
void run_web_thread(Config config);

}  // namespace pellor::keepd
