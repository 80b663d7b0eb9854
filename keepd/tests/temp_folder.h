// A fresh folder below the system's temporary folder, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/os.h"

namespace pellor::keepd::testing {

class TempFolder {
 public:
  TempFolder() {
    // A random name made exclusively: create_directory is false when it exists.
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      unsigned char rnd[6];
      if (!os::random_bytes(rnd)) break;
      char name[32];
      std::snprintf(name, sizeof name, "pellor-keepd-%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3],
                    rnd[4], rnd[5]);
      std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
    }
    EXPECT_FALSE(path_.empty());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace pellor::keepd::testing
