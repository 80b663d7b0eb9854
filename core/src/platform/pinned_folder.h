// A folder held open while files are written into it by name, so that a
// folder swapped on its path meanwhile (for a link to another one) cannot turn
// those names elsewhere.
#pragma once

#include <string>
#include <utility>

namespace pellor::fs {

class PinnedFolder {
 public:
  PinnedFolder() = default;
  // `path`: the names below it lead into the folder held by `handle` (-1: none
  // held; the path is then an ordinary one).
  PinnedFolder(std::string path, int handle) : path_(std::move(path)), handle_(handle) {}
  PinnedFolder(PinnedFolder&& o) noexcept : path_(std::move(o.path_)), handle_(std::exchange(o.handle_, -1)) {}
  PinnedFolder& operator=(PinnedFolder&& o) noexcept {
    if (this != &o) {
      release();
      path_ = std::move(o.path_);
      handle_ = std::exchange(o.handle_, -1);
    }
    return *this;
  }
  PinnedFolder(const PinnedFolder&) = delete;
  PinnedFolder& operator=(const PinnedFolder&) = delete;
  ~PinnedFolder() { release(); }

  // The folder's path for joining names to.
  const std::string& path() const { return path_; }

 private:
  void release();
  std::string path_;
  int handle_ = -1;
};

}  // namespace pellor::fs
