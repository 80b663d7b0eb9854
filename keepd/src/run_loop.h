// `keepd run`: the start sequence, the two server threads and the endless
// loop of spool passes and scheduled integrity checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "console.h"
#include "error.h"
#include "service_config.h"

namespace pellor::keepd {

// When the next scheduled integrity check is due, on the monotonic clock.
// Whole seconds since the start of the interval are compared, so a check is
// due once `interval_secs` have fully passed.
class VerifySchedule {
 public:
  VerifySchedule(std::uint64_t interval_secs, std::uint64_t start_nanos)
      : interval_secs_(interval_secs), start_nanos_(start_nanos) {}
  bool due(std::uint64_t now_nanos) const;
  void restart(std::uint64_t now_nanos) { start_nanos_ = now_nanos; }

 private:
  std::uint64_t interval_secs_;
  std::uint64_t start_nanos_;
};

using ThreadBody = void (*)(Config);
// Starts `body` with its own `config` on a thread that is never joined; an
// error when the system cannot start a thread.
using ThreadStarter = std::function<Status(ThreadBody body, Config config)>;
[[nodiscard]] Status start_detached_thread(ThreadBody body, Config config);

struct RunOptions {
  ThreadStarter start_thread = start_detached_thread;
  // Tests only: end after this many loop cycles with status 0.
  std::optional<std::uint64_t> max_cycles;
};

// The service's folders a command writes in (a mask): the private temporary
// files that killed writers left there are removed when it starts.
enum WrittenFolders : unsigned {
  kWritesNothing = 0,
  kWritesSpool = 1,     // spool_dir: the ingest removes records
  kWritesStaging = 2,   // archive_dir/.staging
  kWritesManifests = 4,
  kWritesIndex = 8,     // index and side files, the audit log
  kWritesKeys = 16,     // the key and token files' folders
  kWritesAll = 31,
};

// Removes, in each folder of `folders`, the private temporary files that were
// last written before now by a process that no longer runs; an event line
// "stale-temp-removed <path>" names each on the console's output stream, or
// its error stream with `to_errors` (a command's output stays its own).
void remove_stale_temps(const Config& config, unsigned folders, Console& console, bool to_errors = false);

// The service. Returns only when it cannot start (status 1), or after
// `max_cycles`; the process is otherwise ended from outside.
int run_service(const Config& config, Console& console, const RunOptions& options = {});

}  // namespace pellor::keepd
