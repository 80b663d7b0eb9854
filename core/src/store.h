// The content-addressed, write-once object store below archive_dir.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace pellor {

// Encryption at rest; implemented by the service. Neither operation changes its input.
class RecordCipher {
 public:
  virtual ~RecordCipher() = default;
  [[nodiscard]] virtual Result<std::string> encrypt_record(std::string_view bytes) const = 0;
  [[nodiscard]] virtual Result<std::string> decrypt_record(std::string_view bytes) const = 0;
};

struct ObjectStore {
  std::string root;
  std::unique_ptr<RecordCipher> cipher;  // present when encryption at rest is on
};

struct StoreOutcome {
  enum class Kind { Stored, Duplicate } kind;
  std::string rel_path;  // "ab/cd/<digest>.m"
};

// root/ab/cd/<digest>.m; InvalidInput for a digest too short or cut inside a character.
[[nodiscard]] Result<std::string> object_path(const std::string& root, std::string_view digest);
[[nodiscard]] Result<std::string> object_rel_path(std::string_view digest);

[[nodiscard]] Result<StoreOutcome> store_object(const ObjectStore& store, std::string_view digest,
                                                std::string_view bytes);
[[nodiscard]] Result<std::string> read_object(const ObjectStore& store, std::string_view digest);

// Depth-first walks; unlistable folders and unreadable entries are skipped silently.
void collect_object_files(const std::string& folder, std::vector<std::string>& out);
void count_object_files(const std::string& folder, std::uint64_t& counter);

}  // namespace pellor
