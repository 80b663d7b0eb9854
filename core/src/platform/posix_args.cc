/*
 * Copies argv[0] to argv[argc-1] into strings, the program's path first.
 */
#include "platform/os.h"

namespace pellor::os {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace pellor::os
