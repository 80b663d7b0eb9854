#include "run_loop.h"

#include <expected>
#include <system_error>
#include <thread>

#include "cipher.h"
#include "index.h"
#include "ingest.h"
#include "purge.h"
#include "purge_audit.h"
#include "integrity.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/os.h"
#include "platform/temp_name.h"
#include "service_threads.h"
#include "store.h"
#include "text.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kRunStoppedLine = "keepd run stopped (termination request)";

// Sleeps in short steps, so that a stop request does not wait out a long interval.
void pause_seconds(std::uint64_t secs) {
  constexpr std::uint64_t kMaxSecs = UINT64_MAX / 1000;
  constexpr std::uint64_t kStepMillis = 200;
  std::uint64_t left = (secs > kMaxSecs ? kMaxSecs : secs) * 1000;
  while (left != 0 && !os::stop_requested()) {
    const std::uint64_t step = left < kStepMillis ? left : kStepMillis;
    os::sleep_millis(step);
    left -= step;
  }
}

// Records archived by an earlier run that stopped before their index lines (and whose
// spool file is gone) become searchable without a manual reindex.
void catch_up_index_at_start(const Config& config, const IndexFiles& index, const ObjectStore& store,
                             Console& console) {
  std::vector<std::string> mismatched, strays;
  auto purged = [&](const std::unordered_set<std::string>& gone) -> Result<std::unordered_set<std::string>> {
    PELLOR_TRY(sidecar, open_retention_sidecar(config.index_dir));
    return purged_removals(sidecar.audit_path, config.manifest_dir, gone);
  };
  auto caught = catch_up_index(index, store, &mismatched, &strays, purged);
  for (const std::string& path : mismatched)
    console.out(event_line("index-digest-mismatch " + path + ": " + std::string(kNotItsRecord)));
  for (const std::string& path : strays)
    console.out(event_line("index-digest-mismatch " + path + ": " + std::string(kStrayObject)));
  if (caught && caught->purged_error)
    console.err(event_line("index-catch-up: purge-audit.log accounts for no missing record: " +
                           caught->purged_error->text));
  if (caught && caught->missing_not_purged > 0) {
    console.err(event_line("INTEGRITY ALERT: " + std::to_string(caught->missing_not_purged) +
                           " indexed record(s) missing from the archive and not purged"));
  }
  if (!caught) {
    console.out(event_line("index-rebuild-error: " + caught.error().text));
  } else if (caught->rebuilt) {
    console.out(event_line("index-rebuilt " + std::to_string(*caught->rebuilt) + " record(s) for " +
                           std::to_string(caught->objects) + " object file(s)"));
  }
}

// The process id the holder wrote, or "unknown": read as the service's own
// file, a few bytes at most, and quoted only when it is digits.
std::string read_run_pid(const std::string& path) {
  auto file = Env::Default().open_own(path, {.regular_only = true});
  if (!file) return "unknown";
  char buf[24];
  size_t got = 0;
  while (got < sizeof buf) {
    auto n = (*file)->read(buf + got, sizeof buf - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  const std::string_view text = trim_white_space(std::string_view(buf, got));
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return "unknown";
  return std::string(text);
}

// One `keepd run` per index: a second would ingest and check the same spool
// beside the first. The holder's process id goes to run.pid for the refusal.
std::expected<os::FileLock, std::string> take_run_lock(const std::string& index_dir) {
  if (auto s = fs::create_dirs(index_dir, 0700); !s)
    return std::unexpected("run failed: cannot create " + index_dir + ": " + s.error().text);
  const std::string lock_path = fs::join_path(index_dir, "run.lock");
  const std::string pid_path = fs::join_path(index_dir, "run.pid");
  auto lock = os::try_lock_file_exclusive(lock_path);
  if (!lock) return std::unexpected("run failed: lock " + lock_path + ": " + lock.error().text);
  if (!*lock) return std::unexpected("keepd run is already running (pid " + read_run_pid(pid_path) + ")");
  // Only what the refusal of a second run quotes.
  (void)fs::write_file(pid_path, std::to_string(os::process_id()) + "\n", fs::WriteOptions::replace(0600));
  return std::move(**lock);
}

}  // namespace

void remove_stale_temps(const Config& config, unsigned folders, Console& console, bool to_errors) {
  const auto start = static_cast<std::int64_t>(os::unix_time_nanos() / 1000000000ull);
  const std::pair<unsigned, std::string> all[] = {
      {kWritesSpool, config.spool_dir},
      {kWritesStaging, fs::join_path(config.archive_dir, kStagingDirName)},
      {kWritesManifests, config.manifest_dir},
      {kWritesIndex, config.index_dir},
      {kWritesKeys, fs::parent_path(config.key_file)},
      {kWritesKeys, fs::parent_path(config.token_file)},
  };
  for (const auto& [kind, folder] : all) {
    if ((folders & kind) == 0 || folder.empty()) continue;
    for (const std::string& path : remove_stale_temp_files(Env::Default(), folder, start))
      (to_errors ? console.err(event_line("stale-temp-removed " + path))
                 : console.out(event_line("stale-temp-removed " + path)));
  }
}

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
  auto run_lock = take_run_lock(config.index_dir);
  if (!run_lock) {
    console.err(run_lock.error() + "\n");
    return 1;
  }
  auto store = open_store(config);
  if (!store) {
    console.err(store_fatal_line(config, store.error()));
    return 1;
  }
  IndexFiles index = open_index(config.index_dir, console);
  console.out(event_line(std::string("keepd ") + kVersion + " run; spool=" + config.spool_dir +
                         " archive=" + config.archive_dir +
                         " encrypted=" + (store->cipher ? "true" : "false") +
                         " config=" + config_file_label(config.config_file)));

  // A termination request ends the loop between its steps, never inside a pass
  // or a check, and says so.
  os::catch_stop_requests();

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

  // What killed writers left, the mail server's in the spool included.
  remove_stale_temps(config, kWritesAll, console);
  catch_up_index_at_start(config, index, *store, console);
  if (auto missing = missing_spool_warning(config.spool_dir)) console.err(event_line("warning: " + *missing));

  VerifySchedule schedule(config.verify_interval_secs, os::monotonic_nanos());
  run_integrity_check(config, console);

  // A console line that cannot be written is lost; it never ends the loop.
  IngestMemo memo;
  for (std::uint64_t cycle = 0; !options.max_cycles || cycle < *options.max_cycles; ++cycle) {
    if (os::stop_requested()) break;
    (void)ingest_spool_pass(config.spool_dir, *store, index, console, &memo);
    if (!os::stop_requested() && schedule.due(os::monotonic_nanos())) {
      run_integrity_check(config, console);
      schedule.restart(os::monotonic_nanos());
    }
    pause_seconds(config.poll_interval_secs);
  }
  if (os::stop_requested()) console.err(event_line(kRunStoppedLine));
  os::release_stop_requests();
  return 0;
}

}  // namespace pellor::keepd
