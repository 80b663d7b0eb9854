// The local time-stamping peer of tests/blackbox/tsa_authority.py, run as a
// process for the duration of one test suite. The request path picks what the
// peer does (see that script).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os.h"
#include "platform/target.h"
#include "tsa.h"

namespace pellor::keepd::testpeer {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The peer is started through the POSIX shell; the black-box tests drive it for
// the Windows programs.
inline constexpr const char* kNoPeerOnWindows = "the local authority is started through the POSIX shell";

class TsaPeer {
 public:
  // Starts the peer with its work folder below `dir`; base_url() is empty
  // when it did not come up.
  explicit TsaPeer(const std::filesystem::path& dir) : dir_(dir / "peer") {
    std::filesystem::create_directories(dir_);
    std::filesystem::path script = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                                   "tests/blackbox/tsa_authority.py";
    std::filesystem::path port_file = dir_ / "port";
    // The peer ends on /quit, or by itself after its lifetime.
    std::string cmd = "python3 '" + script.string() + "' --dir '" + dir_.string() + "' --port-file '" +
                      port_file.string() + "' --lifetime 60 >/dev/null 2>&1 &";
    if (std::system(cmd.c_str()) != 0) return;
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) os::sleep_millis(50);
    if (std::filesystem::exists(port_file)) base_ = "http://127.0.0.1:" + slurp(port_file);
  }
  ~TsaPeer() {
    if (base_.empty()) return;
    std::ofstream(dir_ / "quit.manifest") << "x";
    (void)timestamp_manifest(base_ + "/quit", (dir_ / "quit.manifest").string());
  }
  TsaPeer(const TsaPeer&) = delete;
  TsaPeer& operator=(const TsaPeer&) = delete;

  const std::string& base_url() const { return base_; }
  std::string url(const std::string& path) const { return base_ + path; }
  std::filesystem::path requests_dir() const { return dir_ / "requests"; }
  size_t recorded_requests() const {
    auto d = requests_dir();
    return std::filesystem::exists(d)
               ? static_cast<size_t>(std::distance(std::filesystem::directory_iterator(d), {}))
               : 0;
  }
  std::string last_request() const {
    return slurp(requests_dir() / (std::to_string(recorded_requests()) + ".bin"));
  }

 private:
  std::filesystem::path dir_;
  std::string base_;
};

}  // namespace pellor::keepd::testpeer
