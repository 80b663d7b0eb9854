// Bodies of the two server threads that `keepd run` starts, each with its own copy of the configuration.
#pragma once

#include "service_config.h"

namespace pellor::keepd {

void run_api_thread(Config config);
void run_web_thread(Config config);

}  // namespace pellor::keepd
