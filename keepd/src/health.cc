#include "health.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "dates.h"
#include "file_ext.h"
#include "check_record.h"
#include "cipher.h"
#include "index.h"
#include "manifest.h"
#include "manifest_folder.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "spool.h"
#include "store.h"
#include "text.h"
#include "tokens.h"

namespace pellor::keepd {
namespace {

std::string date_or_none(std::uint64_t unix_seconds) {
  return unix_seconds == 0 ? std::string("none") : format_utc_date_time(unix_seconds);
}

std::uint64_t number_or_zero(std::string_view field) {
  std::uint64_t v = 0;
  return parse_u64(field, v) ? v : 0;
}

// Latest write time of the numbered manifests (scan_manifest_folder): a folder
// or a stray name beside them is no check. A folder that cannot be listed is the
// error, naming it; a missing one has none.
Result<std::optional<std::int64_t>> newest_manifest_time(const std::string& manifest_dir) {
  PELLOR_TRY(folder, scan_manifest_folder(manifest_dir));
  std::optional<std::int64_t> newest;
  for (const auto& [seq, path] : folder.manifests) {
    auto info = fs::stat_path(path);
    if (!info) continue;
    if (!newest || info->mtime_unix > *newest) newest = info->mtime_unix;
  }
  return newest;
}

void add_catalog_figures(CatalogFigures& into, const CatalogFigures& more) {
  into.message_bytes += more.message_bytes;
  into.newest_captured = std::max(into.newest_captured, more.newest_captured);
  if (more.oldest_captured != 0)
    into.oldest_captured =
        into.oldest_captured == 0 ? more.oldest_captured : std::min(into.oldest_captured, more.oldest_captured);
}

// The record count and the figures in one pass over the catalog, a block of whole
// lines at a time; a missing catalog has neither.
Status scan_catalog(const std::string& path, std::uint64_t& records, CatalogFigures& figures) {
  auto read = for_each_line_block(path, [&](std::string_view block) {
    for_each_catalog_record_in(block, [&](const CatalogLine&) { ++records; });
    add_catalog_figures(figures, scan_catalog_figures(block));
  });
  if (!read && read.error().is_not_found()) return {};
  return read;
}

// Adds up the sizes of files on several threads while the walk goes on: at a million
// objects the size reads are most of a health report's time, and a sum needs no order.
// Paths go over in batches, at most kMaxBatches waiting, so memory stays bounded.
class ParallelSizeSum {
 public:
  explicit ParallelSizeSum(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~ParallelSizeSum() { (void)finish(); }

  void add(std::string path) {
    batch_.push_back(std::move(path));
    if (batch_.size() >= kBatch) hand_over();
  }

  // Waits for every size; the sum of those that could be read.
  std::uint64_t finish() {
    if (!batch_.empty()) hand_over();
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    return total_.load();
  }

 private:
  static constexpr size_t kBatch = 256;
  static constexpr size_t kMaxBatches = 64;

  void hand_over() {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return waiting_.size() < kMaxBatches; });
    waiting_.push_back(std::move(batch_));
    batch_ = {};
    lock.unlock();
    ready_.notify_one();
  }

  void work() {
    std::uint64_t sum = 0;
    for (;;) {
      std::vector<std::string> paths;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return done_ || !waiting_.empty(); });
        if (waiting_.empty()) break;
        paths = std::move(waiting_.front());
        waiting_.pop_front();
      }
      space_.notify_one();
      for (const auto& path : paths) {
        auto info = fs::stat_path(path);  // follows links; one that cannot be read counts nothing
        if (info && !info->is_dir) sum += info->size;
      }
    }
    total_ += sum;
  }

  std::vector<std::string> batch_;
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<std::vector<std::string>> waiting_;
  bool done_ = false;
  std::atomic<std::uint64_t> total_{0};
  std::vector<std::thread> workers_;
};

}  // namespace

std::expected<std::vector<std::string>, HealthFailure> build_health_lines(const Config& config, Console& console) {
  auto f = gather_health_figures(config, console);
  if (!f) return std::unexpected(std::move(f.error()));
  return format_health_lines(*f);
}

std::expected<HealthFigures, HealthFailure> gather_health_figures(const Config& config, Console& console) {
  auto store = open_store(config);
  if (!store) return std::unexpected(HealthFailure{store.error(), true});
  IndexFiles index = open_index(config.index_dir, console);
  auto failed = [](const Error& e) { return std::unexpected(HealthFailure{e, false}); };

  HealthFigures f;
  // One walk: the count and the disk use describe one moment of the archive.
  if (auto s = count_and_size_object_files(store->root, f.archived, f.disk_bytes); !s) return failed(s.error());
  CatalogFigures c;
  if (auto s = scan_catalog(index.catalog, f.indexed, c); !s) return failed(s.error());
  auto failing = count_failing_digests(index);
  if (!failing) return failed(failing.error());
  f.failing_digest = *failing;
  auto spool = list_spool_files_checked(config.spool_dir);
  if (!spool) return failed(with_context(spool.error(), config.spool_dir + ": "));
  f.spool_pending = spool->size();
  f.manifest_loaded = latest_manifest_readable(config.manifest_dir);
  auto written = newest_manifest_time(config.manifest_dir);
  if (!written) return failed(written.error());
  if (*written) f.age_secs = manifest_age_secs(**written, os::unix_time_nanos());
  f.verify_interval_secs = config.verify_interval_secs;
  f.newest_captured = c.newest_captured;
  f.oldest_captured = c.oldest_captured;
  f.message_bytes = c.message_bytes;
  f.encrypted = store->cipher != nullptr;
  CheckRecord record = read_check_record(config.manifest_dir);
  f.last_check = std::move(record.last_check);
  f.last_alert = std::move(record.last_alert);
  return f;
}

std::vector<std::string> format_health_lines(const HealthFigures& f) {
  // Two's-complement subtraction gives the signed difference without overflow
  // for any realistic counts (both below 2^63).
  auto lag = static_cast<std::int64_t>(f.archived - f.indexed);
  bool overdue = integrity_check_overdue(f.age_secs, f.manifest_loaded, f.verify_interval_secs);
  return {
      "archived=" + std::to_string(f.archived),
      "indexed=" + std::to_string(f.indexed),
      "newest_mail=" + date_or_none(f.newest_captured),
      "oldest_mail=" + date_or_none(f.oldest_captured),
      "storage_on_disk=" + format_byte_size(f.disk_bytes) + " (" + std::to_string(f.disk_bytes) + " bytes)",
      "storage_messages=" + format_byte_size(f.message_bytes) + " (" + std::to_string(f.message_bytes) +
          " bytes)",
      "spool_pending=" + std::to_string(f.spool_pending),
      "index_lag=" + std::to_string(lag),
      std::string("manifests=") + (f.manifest_loaded ? "yes" : "none"),
      "last_check_age_secs=" + (f.age_secs ? std::to_string(*f.age_secs) : std::string("never")),
      std::string("integrity_check_overdue=") + (overdue ? "true" : "false"),
      std::string("encrypted=") + (f.encrypted ? "true" : "false"),
      "last_check=" + f.last_check,
      "last_alert=" + f.last_alert,
  };
}

CatalogFigures scan_catalog_figures(std::string_view text) {
  CatalogFigures out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;

    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    size_t t3 = line.find('\t', t2 + 1);
    std::string_view captured_field = line.substr(t1 + 1, t2 - t1 - 1);
    std::string_view size_field =
        line.substr(t2 + 1, t3 == std::string_view::npos ? std::string_view::npos : t3 - t2 - 1);
    std::uint64_t captured = number_or_zero(captured_field);
    out.message_bytes += number_or_zero(size_field);
    if (captured != 0) {
      out.newest_captured = std::max(out.newest_captured, captured);
      out.oldest_captured = out.oldest_captured == 0 ? captured : std::min(out.oldest_captured, captured);
    }
  }
  return out;
}

std::optional<std::uint64_t> manifest_age_secs(std::int64_t written_unix_secs, std::uint64_t now_unix_nanos) {
  std::uint64_t now_secs = now_unix_nanos / 1000000000u;
  if (written_unix_secs < 0) return now_secs + static_cast<std::uint64_t>(-(written_unix_secs + 1)) + 1;
  auto written = static_cast<std::uint64_t>(written_unix_secs);
  // The write time has whole seconds; it is in the future when its second has not begun yet.
  if (written > now_secs) return std::nullopt;
  return now_secs - written;
}

bool integrity_check_overdue(std::optional<std::uint64_t> age_secs, bool manifest_loaded,
                             std::uint64_t verify_interval_secs) {
  if (!age_secs) return !manifest_loaded;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t limit = verify_interval_secs > kMax / 2 ? kMax : verify_interval_secs * 2;
  return *age_secs > limit;
}

Status count_and_size_object_files(const std::string& folder, std::uint64_t& objects, std::uint64_t& total) {
  // As sum_object_file_sizes walks; the staging folder's files take room but are no archived objects.
  const std::string staging = fs::join_path(folder, kStagingDirName);
  ObjectWalkRules rules;
  rules.skip_staging = false;
  rules.strict = true;
  ParallelSizeSum sizes(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  auto walked = walk_object_files(folder, rules, [&](ObjectFile& file) -> Result<bool> {
    const bool staged = file.path.size() > staging.size() && file.path.starts_with(staging) &&
                        fs::is_separator(file.path[staging.size()]);
    if (!staged) ++objects;
    sizes.add(std::move(file.path));
    return true;
  });
  total += sizes.finish();
  return walked;
}

Status sum_object_file_sizes(const std::string& folder, std::uint64_t& total) {
  // Disk use: each folder once, so an alias adds no bytes twice, and the
  // staging folder's files take room too.
  ObjectWalkRules rules;
  rules.skip_staging = false;
  rules.strict = true;
  return walk_object_files(folder, rules, [&](ObjectFile& file) -> Result<bool> {
    auto info = fs::stat_path(file.path);  // follows links; one that cannot be read counts nothing
    if (info && !info->is_dir) total += info->size;
    return true;
  });
}

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // glibc's printf rounds the exact binary value, ties to even: 1.25 gives "1.2".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

}  // namespace pellor::keepd
