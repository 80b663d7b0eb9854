// Commands whose modules are not part of this build yet. Each module that
// carries a command out removes its line here.
#include "commands.h"

namespace pellor::keepd {
namespace {

int not_available(const char* name, Console& console) {
  console.err("keepd: " + std::string(name) + " is not available yet\n");
  return 1;
}

}  // namespace


















}  // namespace pellor::keepd
