// `keepd init`: folders, archive key and control tokens of a new installation.
#pragma once

#include "commands.h"

namespace pellor::keepd {

// handle_init_command is declared in commands.h. Running it again changes
// nothing that exists: the same key and tokens are read and the same summary printed.

}  // namespace pellor::keepd
