#include "run_loop.h"

#include <system_error>
#include <thread>

#include "cipher.h"
#include "index.h"
#include "ingest.h"
#include "integrity.h"
#include "platform/os.h"
#include "service_threads.h"

namespace pellor::keepd {
namespace {

void pause_seconds(std::uint64_t secs) {
  constexpr std::uint64_t kMaxSecs = UINT64_MAX / 1000;
  os::sleep_millis((secs > kMaxSecs ? kMaxSecs : secs) * 1000);
}

// Records archived by an earlier run that stopped before their index lines (and whose
// spool file is gone) become searchable without a manual reindex.
void catch_up_index_at_start(const IndexFiles& index, const ObjectStore& store, Console& console) {
  std::vector<std::string> mismatched;
  auto caught = catch_up_index(index, store, &mismatched);
  for (const std::string& path : mismatched)
    console.out(event_line("index-skipped " + path + ": " + std::string(kNotItsRecord)));
  if (!caught) {
    console.out(event_line("index-rebuild-error: " + caught.error().text));
  } else if (caught->rebuilt) {
    console.out(event_line("index-rebuilt " + std::to_string(*caught->rebuilt) + " record(s) for " +
                           std::to_string(caught->objects) + " object file(s)"));
  }
}

}  // namespace

bool VerifySchedule::due(std::uint64_t now_nanos) const {
  std::uint64_t elapsed = now_nanos > start_nanos_ ? (now_nanos - start_nanos_) / 1000000000ull : 0;
  return elapsed >= interval_secs_;
}

Status start_detached_thread(ThreadBody body, Config config) {
  // std::thread reports a thread the system cannot create by throwing; it is
  // turned into a result here and goes no further.
  try {
    std::thread(body, std::move(config)).detach();
  } catch (const std::system_error& e) {
    return fail(ErrorKind::Other, e.code().message());
  }
  return {};
}

int run_service(const Config& config, Console& console, const RunOptions& options) {
  auto store = open_store(config);
  if (!store) {
    console.err(store_fatal_line(config, store.error()));
    return 1;
  }
  IndexFiles index = open_index(config.index_dir, console);
  console.out(event_line(std::string("keepd ") + kVersion + " run; spool=" + config.spool_dir +
                         " archive=" + config.archive_dir +
                         " encrypted=" + (store->cipher ? "true" : "false")));

  const struct {
    ThreadBody body;
    const char* name;
  } servers[] = {{run_api_thread, "API"}, {run_web_thread, "web UI"}};
  for (const auto& s : servers) {
    if (auto started = options.start_thread(s.body, config); !started) {
      console.err("run failed: cannot start the " + std::string(s.name) +
                  " thread: " + started.error().text + "\n");
      return 1;
    }
  }

  catch_up_index_at_start(index, *store, console);

  VerifySchedule schedule(config.verify_interval_secs, os::monotonic_nanos());
  run_integrity_check(config, console);

  // A console line that cannot be written is lost; it never ends the loop.
  IngestMemo memo;
  for (std::uint64_t cycle = 0; !options.max_cycles || cycle < *options.max_cycles; ++cycle) {
    (void)ingest_spool_pass(config.spool_dir, *store, index, console, &memo);
    if (schedule.due(os::monotonic_nanos())) {
      run_integrity_check(config, console);
      schedule.restart(os::monotonic_nanos());
    }
    pause_seconds(config.poll_interval_secs);
  }
  return 0;
}

}  // namespace pellor::keepd
