#include <string>

#include "platform/os.h"

int main(int argc, char** argv) {
  using namespace pellor;
  os::ignore_broken_pipe();
  if (argc >= 2 && std::string(argv[1]) == "version") {
    return os::write_stdout("keepcap 1.0.0\n") ? 0 : 1;
  }
  return 0;
}
