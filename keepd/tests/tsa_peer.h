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

// How long the peer may take to come up: it makes its keys with openssl first,
// which takes minutes on a machine that is busy with other builds.
inline constexpr std::uint64_t kStartMillis = 300000;

class TsaPeer {
 public:
  // Starts the peer with its work folder below `dir` and waits until it has
  // written its port file or ended; base_url() is empty when it did not come
  // up, and failure() then says why, with the peer's own output.
  explicit TsaPeer(const std::filesystem::path& dir) : dir_(dir / "peer") {
    std::filesystem::create_directories(dir_);
    std::filesystem::path script = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                                   "tests/blackbox/tsa_authority.py";
    std::filesystem::path port_file = dir_ / "port", log = dir_ / "peer.log", ended = dir_ / "ended";
    // The peer lives until /quit or until this test process is gone; "ended"
    // holds its exit status, so a peer that fails at start is seen at once.
    std::string cmd = "(python3 '" + script.string() + "' --dir '" + dir_.string() + "' --port-file '" +
                      port_file.string() + "' --parent-pid " + std::to_string(os::process_id()) + " >'" +
                      log.string() + "' 2>&1; echo $? >'" + ended.string() + "') </dev/null >/dev/null 2>&1 &";
    if (std::system(cmd.c_str()) != 0) {
      failure_ = "local authority did not start: the shell could not run it";
      return;
    }
    std::uint64_t end = os::monotonic_nanos() + kStartMillis * 1000000ull;
    while (!std::filesystem::exists(port_file) && !std::filesystem::exists(ended) && os::monotonic_nanos() < end)
      os::sleep_millis(50);
    if (std::filesystem::exists(port_file)) {
      base_ = "http://127.0.0.1:" + slurp(port_file);
      return;
    }
    failure_ = std::filesystem::exists(ended)
                   ? "local authority ended with status " + slurp(ended) + " before it listened"
                   : "local authority did not listen within " + std::to_string(kStartMillis / 1000) + " s";
    failure_ += "; its output:\n" + slurp(log);
  }
  ~TsaPeer() {
    if (base_.empty()) return;
    std::ofstream(dir_ / "quit.manifest") << "x";
    (void)timestamp_manifest(base_ + "/quit", (dir_ / "quit.manifest").string());
  }
  TsaPeer(const TsaPeer&) = delete;
  TsaPeer& operator=(const TsaPeer&) = delete;

  const std::string& base_url() const { return base_; }
  const std::string& failure() const { return failure_; }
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
  std::string failure_;
};

}  // namespace pellor::keepd::testpeer
