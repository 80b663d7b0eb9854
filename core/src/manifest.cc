#include "manifest.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "file_ext.h"
#include "platform/file_reader.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "sha256.h"
#include "store.h"
#include "text.h"

namespace pellor {
namespace {

constexpr std::string_view kReplyExtension = "tsr";
constexpr std::string_view kExhausted = "manifest sequence exhausted";

void append_escaped_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void append_entry_lines(std::string& out, const std::vector<ManifestEntry>& entries) {
  for (const auto& e : entries) out.append(e.hash).append(" ").append(e.rel_path).append("\n");
}

bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "<number>.<ext>" with ext "manifest", or "<number>.manifest.tsr".
bool parse_numbered_name(std::string_view name, bool reply, std::uint64_t& seq) {
  if (reply) {
    if (!has_extension(name, kReplyExtension)) return false;
    name = *file_stem(name);
  }
  if (!has_extension(name, "manifest")) return false;
  return parse_u64(decode_utf8_lossy(*file_stem(name)), seq);
}

void sort_by_number(NumberedPaths& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// One line at a time, front to back, without holding the file.
class LineReader {
 public:
  explicit LineReader(fs::FileReader reader) : reader_(std::move(reader)) {}

  // The next line without its LF; false at the end. `had_lf` says whether an
  // LF ended it (the last line of a cut file has none). Valid until the next call.
  Result<bool> next(std::string_view& line, bool& had_lf) {
    for (;;) {
      std::size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        line = std::string_view(buf_).substr(pos_, lf - pos_);
        pos_ = lf + 1;
        had_lf = true;
        return true;
      }
      if (eof_) {
        if (pos_ >= buf_.size()) return false;
        line = std::string_view(buf_).substr(pos_);
        pos_ = buf_.size();
        had_lf = false;
        return true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      std::size_t have = buf_.size();
      buf_.resize(have + kChunk);
      auto n = reader_.read(buf_.data() + have, kChunk);
      if (!n) return fail(n.error());
      buf_.resize(have + *n);
      bytes_ += *n;
      if (*n > 0) last_ = buf_.back();
      eof_ = *n == 0;
    }
  }
  std::uint64_t bytes() const { return bytes_; }
  bool ends_with_lf() const { return bytes_ > 0 && last_ == '\n'; }

 private:
  static constexpr std::size_t kChunk = 1 << 16;
  fs::FileReader reader_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::uint64_t bytes_ = 0;
  char last_ = 0;
};

struct ParsedLine {
  enum class Kind { Prev, Top, Entry, Other } kind = Kind::Other;
  std::string_view value;  // prev or top value, or the entry's path
  std::string_view hash;   // entry only
};

// The rules of parse_manifest for one line.
ParsedLine parse_line(std::string_view line, bool had_lf) {
  if (had_lf && line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("prev ")) return {ParsedLine::Kind::Prev, trim_white_space(line.substr(5)), {}};
  if (line.starts_with("top ")) return {ParsedLine::Kind::Top, trim_white_space(line.substr(4)), {}};
  if (line.starts_with("ts ")) return {};
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  return {ParsedLine::Kind::Entry, trim_white_space(line.substr(blank + 1)),
          trim_white_space(line.substr(0, blank))};
}

void hash_entry_line(Sha256& sha, std::string_view hash, std::string_view rel) {
  sha256_update(sha, hash);
  sha256_update(sha, " ");
  sha256_update(sha, rel);
  sha256_update(sha, "\n");
}

// The top of a manifest's chain text under `prev`, read again from the file.
Result<std::string> rehash_manifest(const std::string& path, std::string_view prev) {
  PELLOR_TRY(reader, fs::FileReader::open(path));
  LineReader lines(std::move(reader));
  Sha256 sha;
  sha256_update(sha, prev);
  sha256_update(sha, "\n");
  std::string_view line;
  bool had_lf = false;
  for (;;) {
    PELLOR_TRY(more, lines.next(line, had_lf));
    if (!more) break;
    ParsedLine p = parse_line(line, had_lf);
    if (p.kind == ParsedLine::Kind::Entry) hash_entry_line(sha, p.hash, p.value);
  }
  return to_lower_hex(sha256_finalize(sha));
}

// A manifest file as found, read as a stream: whether its lines can be used
// (readable UTF-8), why it cannot serve as a link of the chain (empty when it
// can), its prev and top, and whether its entries come sorted by path.
struct ManifestScan {
  bool usable = false;
  std::string problem;
  std::string prev;
  std::string top;
  bool sorted = true;
  std::uint64_t entries = 0;
};

ManifestScan scan_manifest_file(const std::string& path, bool check_top) {
  ManifestScan f;
  auto unreadable = [&](const Error& e) {
    f = ManifestScan{};
    f.problem = path + " cannot be read: " + e.text;
    return f;
  };
  auto reader = fs::FileReader::open(path);
  if (!reader) return unreadable(reader.error());
  LineReader lines(std::move(*reader));
  bool utf8 = true, hashing = false;
  std::string hashed_prev, last_path;
  Sha256 sha;
  std::string_view line;
  bool had_lf = false;
  for (;;) {
    auto more = lines.next(line, had_lf);
    if (!more) return unreadable(more.error());
    if (!*more) break;
    // An LF never occurs inside a UTF-8 sequence: the file is UTF-8 when every line is.
    if (!utf8 || !(utf8 = is_valid_utf8(line))) continue;
    ParsedLine p = parse_line(line, had_lf);
    if (p.kind == ParsedLine::Kind::Prev) {
      f.prev = p.value;
    } else if (p.kind == ParsedLine::Kind::Top) {
      f.top = p.value;
    } else if (p.kind == ParsedLine::Kind::Entry) {
      if (f.entries > 0 && p.value < last_path) f.sorted = false;
      last_path = p.value;
      ++f.entries;
      if (check_top) {
        // Hashed as read under the prev seen so far; a prev line further
        // down (the last one counts) means reading it once more.
        if (!hashing) {
          hashed_prev = f.prev;
          sha256_update(sha, hashed_prev);
          sha256_update(sha, "\n");
          hashing = true;
        }
        hash_entry_line(sha, p.hash, p.value);
      }
    }
  }
  if (!utf8) {
    f = ManifestScan{};
    f.problem = path + " is not UTF-8 text";
    return f;
  }
  f.usable = true;
  if (lines.bytes() == 0) {
    f.problem = path + " is empty";
  } else if (!lines.ends_with_lf()) {
    f.problem = path + " is cut short";
  } else if (f.prev != kGenesis && f.prev != kBrokenChain && !is_lower_hex64(f.prev)) {
    f.problem = path + " has no valid prev line";
  } else if (!is_lower_hex64(f.top)) {
    f.problem = path + " has no valid top line";
  } else if (check_top) {
    std::string top;
    if (hashing && hashed_prev == f.prev) {
      top = to_lower_hex(sha256_finalize(sha));
    } else {
      auto again = rehash_manifest(path, f.prev);
      if (!again) return unreadable(again.error());
      top = std::move(*again);
    }
    if (top != f.top) f.problem = path + " top does not match its content";
  }
  return f;
}

// The manifest with the highest number below `seq` (the last listed among
// equals), if any.
const std::pair<std::uint64_t, std::string>* predecessor_of(const NumberedPaths& manifests, std::uint64_t seq) {
  const std::pair<std::uint64_t, std::string>* found = nullptr;
  for (const auto& m : manifests) {
    if (m.first >= seq) break;
    found = &m;
  }
  return found;
}

void add_problem(std::string& error, const std::string& problem) {
  if (problem.empty()) return;
  if (!error.empty()) error += "; ";
  error += problem;
}

// What a pass compares with and chains to, from the latest manifest and its
// predecessor only (two files read, neither held in memory).
struct ChainState {
  std::string prev;  // the next manifest's prev value
  std::string error;  // empty when the chain holds
  std::string baseline_path;  // the manifest to compare with; empty for none
  ManifestScan baseline;
};

ChainState check_chain(const ManifestFolder& folder) {
  ChainState check;
  const NumberedPaths& manifests = folder.manifests;
  if (manifests.empty()) {
    if (folder.replies.empty()) {
      check.prev = kGenesis;
    } else {
      check.prev = kBrokenChain;
      check.error = folder.replies.back().second + " has no manifest";
    }
    return check;
  }
  const auto& [seq, path] = manifests.back();
  ManifestScan latest = scan_manifest_file(path, true);
  add_problem(check.error, latest.problem);
  const bool sound = latest.problem.empty();
  check.prev = sound ? latest.top : std::string(kBrokenChain);

  // Two files bearing the highest number: either one may be the planted one.
  if (manifests.size() > 1 && manifests[manifests.size() - 2].first == seq) {
    add_problem(check.error, manifests[manifests.size() - 2].second + " and " + path + " bear one number");
  }

  const auto* before = predecessor_of(manifests, seq);
  const bool links_back = sound && latest.prev != kBrokenChain;
  std::optional<ManifestScan> earlier;
  if (before && (links_back || !latest.usable)) earlier = scan_manifest_file(before->second, false);
  // The latest one's prev must be its predecessor's top; BROKEN follows a break
  // that the pass which wrote it reported already.
  if (links_back) {
    const std::string& prev = latest.prev;
    if (!before) {
      if (prev != kGenesis) add_problem(check.error, path + " prev names no earlier manifest");
    } else if (!earlier->usable) {
      add_problem(check.error, earlier->problem);
    } else if (earlier->top != prev) {
      add_problem(check.error, path + " prev does not match the top of " + before->second);
    }
  }

  // A reply above the latest manifest is evidence of a manifest that is gone.
  if (!folder.replies.empty() && folder.replies.back().first > seq) {
    add_problem(check.error, folder.replies.back().second + " has no manifest");
  }

  if (latest.usable) {
    check.baseline_path = path;
    check.baseline = std::move(latest);
  } else if (earlier && earlier->usable) {
    check.baseline_path = before->second;
    check.baseline = std::move(*earlier);
  }
  return check;
}

constexpr std::string_view kChangedDuringCheck = " changed during the check";

// The baseline's entries grouped by path, ascending: read as a stream when the
// file lists them sorted (as every pass writes them), else loaded and sorted.
class BaselineGroups {
 public:
  struct Group {
    std::string path;
    std::string hash;  // of the first line with this path
    bool twice = false;
  };

  static Result<BaselineGroups> open(const std::string& path, const ManifestScan& scan) {
    BaselineGroups g;
    g.path_ = path;
    g.expected_ = scan.entries;
    auto reader = fs::FileReader::open(path);
    if (!reader) return fail(with_context(reader.error(), path + ": "));
    g.lines_.emplace(std::move(*reader));
    if (!scan.sorted) {
      std::vector<ManifestEntry> all;
      for (;;) {
        PELLOR_TRY(e, g.read_entry());
        if (!e) break;
        all.push_back(std::move(*e));
      }
      std::stable_sort(all.begin(), all.end(),
                       [](const ManifestEntry& a, const ManifestEntry& b) { return a.rel_path < b.rel_path; });
      g.loaded_ = std::move(all);
      g.from_memory_ = true;
      g.lines_.reset();
    }
    PELLOR_TRY(first, g.next_entry());
    g.ahead_ = std::move(first);
    return g;
  }

  // The next group; none at the end.
  Result<std::optional<Group>> next() {
    if (!ahead_) {
      if (seen_ != expected_) return fail(ErrorKind::Other, path_ + std::string(kChangedDuringCheck));
      return std::optional<Group>();
    }
    Group g{std::move(ahead_->rel_path), std::move(ahead_->hash), false};
    for (;;) {
      PELLOR_TRY(e, next_entry());
      ahead_ = std::move(e);
      if (!ahead_ || ahead_->rel_path != g.path) break;
      g.twice = true;
    }
    if (ahead_ && ahead_->rel_path < g.path) return fail(ErrorKind::Other, path_ + std::string(kChangedDuringCheck));
    return std::optional<Group>(std::move(g));
  }

 private:
  BaselineGroups() = default;

  Result<std::optional<ManifestEntry>> read_entry() {
    std::string_view line;
    bool had_lf = false;
    for (;;) {
      auto more = lines_->next(line, had_lf);
      if (!more) return fail(with_context(more.error(), path_ + ": "));
      if (!*more) return std::optional<ManifestEntry>();
      ParsedLine p = parse_line(line, had_lf);
      if (p.kind == ParsedLine::Kind::Entry) {
        ++seen_;
        return std::optional<ManifestEntry>(ManifestEntry{std::string(p.value), std::string(p.hash)});
      }
    }
  }

  Result<std::optional<ManifestEntry>> next_entry() {
    if (!from_memory_) return read_entry();
    if (next_loaded_ >= loaded_.size()) return std::optional<ManifestEntry>();
    return std::optional<ManifestEntry>(std::move(loaded_[next_loaded_++]));
  }

  std::string path_;
  std::optional<LineReader> lines_;
  std::vector<ManifestEntry> loaded_;
  std::size_t next_loaded_ = 0;
  bool from_memory_ = false;
  std::optional<ManifestEntry> ahead_;
  std::uint64_t seen_ = 0;
  std::uint64_t expected_ = 0;
};

// Counts against the baseline, as the two sorted sequences are merged. A
// relative path listed twice (in either list) is a change, never decided by
// which line came last.
class Differences {
 public:
  Differences(std::optional<BaselineGroups> old, ManifestReport& report)
      : old_(std::move(old)), report_(report) {}

  Status start() { return advance_old(); }

  // Entries in ascending path order.
  Status add(std::string_view rel, std::string_view hash) {
    if (pending_ && rel == pending_->path) {
      pending_->twice = true;
      return {};
    }
    if (pending_) {
      if (auto s = settle(*pending_); !s) return s;
    }
    pending_ = BaselineGroups::Group{std::string(rel), std::string(hash), false};
    return {};
  }

  Status finish() {
    if (pending_) {
      if (auto s = settle(*pending_); !s) return s;
    }
    pending_.reset();
    while (current_) {
      ++report_.removed;
      if (auto s = advance_old(); !s) return s;
    }
    return {};
  }

 private:
  Status advance_old() {
    if (!old_) return {};
    auto g = old_->next();
    if (!g) return fail(g.error());
    current_ = std::move(*g);
    return {};
  }

  Status settle(const BaselineGroups::Group& now) {
    while (current_ && current_->path < now.path) {
      ++report_.removed;
      if (auto s = advance_old(); !s) return s;
    }
    if (current_ && current_->path == now.path) {
      if (now.twice || current_->twice || current_->hash != now.hash) ++report_.changed;
      return advance_old();
    }
    if (now.twice) ++report_.changed;
    else ++report_.added;
    return {};
  }

  std::optional<BaselineGroups> old_;
  ManifestReport& report_;
  std::optional<BaselineGroups::Group> current_;
  std::optional<BaselineGroups::Group> pending_;
};

// Hashes object files on several threads while the walk goes on, handing the
// results back in the order the files were given. Bounded: at most `window`
// batches are in flight, so memory does not grow with the archive.
class OrderedHasher {
 public:
  struct Job {
    std::string path;
    std::string rel;
    // Bytes, not text: workers allocate nothing, so no thread's heap grows
    // with what another one frees.
    Result<Sha256Bytes> hash = Sha256Bytes{};
  };
  using Batch = std::vector<Job>;
  using Consume = std::function<void(Batch&)>;

  explicit OrderedHasher(unsigned threads) : window_(std::size_t{2} * threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  OrderedHasher(const OrderedHasher&) = delete;
  OrderedHasher& operator=(const OrderedHasher&) = delete;
  ~OrderedHasher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : workers_) t.join();
  }

  // Queues a batch; hands every finished batch at the front to `consume`, and
  // waits for the front one while the window is full.
  void submit(Batch batch, const Consume& consume) {
    std::unique_lock lock(mutex_);
    slots_.push_back(Slot{std::move(batch), false});
    ++queued_;
    work_ready_.notify_one();
    drain(lock, consume, slots_.size() >= window_ ? slots_.size() - window_ + 1 : 0);
  }

  // Waits for every queued batch and hands them to `consume` in order.
  void finish(const Consume& consume) {
    std::unique_lock lock(mutex_);
    drain(lock, consume, slots_.size());
  }

 private:
  struct Slot {
    Batch batch;
    bool done = false;
  };

  // Hands on finished front batches; waits until at least `must` were handed on.
  void drain(std::unique_lock<std::mutex>& lock, const Consume& consume, std::size_t must) {
    for (std::size_t handed = 0;; ++handed) {
      if (handed < must) {
        done_ready_.wait(lock, [&] { return slots_.front().done; });
      } else if (slots_.empty() || !slots_.front().done) {
        return;
      }
      Batch batch = std::move(slots_.front().batch);
      slots_.pop_front();
      ++base_;
      lock.unlock();
      consume(batch);
      lock.lock();
    }
  }

  void work() {
    std::vector<char> buffer(std::size_t{1} << 16);
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return stopping_ || claimed_ < queued_; });
      if (claimed_ >= queued_) return;
      std::uint64_t seq = claimed_++;
      Batch batch = std::move(slots_[seq - base_].batch);
      lock.unlock();
      for (Job& job : batch) job.hash = hash_file(job.path, buffer);
      lock.lock();
      Slot& slot = slots_[seq - base_];
      slot.batch = std::move(batch);
      slot.done = true;
      done_ready_.notify_one();
    }
  }

  // The file's bytes as read_file gives them, hashed a piece at a time.
  static Result<Sha256Bytes> hash_file(const std::string& path, std::vector<char>& buffer) {
    PELLOR_TRY(reader, fs::FileReader::open(path));
    Sha256 sha;
    for (;;) {
      PELLOR_TRY(n, reader.read(buffer.data(), buffer.size()));
      if (n == 0) break;
      sha256_update(sha, std::string_view(buffer.data(), n));
    }
    return sha256_finalize(sha);
  }

  const std::size_t window_;
  std::mutex mutex_;
  std::condition_variable work_ready_, done_ready_;
  std::deque<Slot> slots_;
  std::uint64_t base_ = 0;     // sequence number of slots_.front()
  std::uint64_t queued_ = 0;   // batches ever queued
  std::uint64_t claimed_ = 0;  // batches ever taken by a worker
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

unsigned hashing_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 32u);
}

// Where the next manifest's bytes go while the pass runs: a private temporary
// file, or memory for a test's writer. The first failure is kept and reported
// only where writing the whole file used to fail, after the walk.
class ManifestSink {
 public:
  ManifestSink(Env& env, const std::string& manifest_dir, bool in_memory) {
    if (in_memory) return;
    fs::WriteOptions options = fs::WriteOptions::exclusive(0644);
    options.buffer_bytes = 1 << 20;
    auto file = env.begin_write(fs::join_path(manifest_dir, "next.manifest"), options);
    if (file) file_.emplace(std::move(*file));
    else error_ = file.error();
  }
  void append(std::string_view data) {
    if (error_) return;
    if (!file_) {
      text_.append(data);
    } else if (auto s = file_->append(data); !s) {
      error_ = s.error();
    }
  }
  void write_at(std::uint64_t offset, std::string_view data) {
    if (error_) return;
    if (!file_) {
      text_.replace(offset, data.size(), data);
    } else if (auto s = file_->write_at(offset, data); !s) {
      error_ = s.error();
    }
  }
  Status publish(const std::string& path, AtomicWriter write) {
    if (error_) return fail(*error_);
    if (!file_) return write(path, path + ".tmp", text_);
    return file_->publish(path);
  }

 private:
  std::optional<fs::WritableFile> file_;
  std::string text_;
  std::optional<Error> error_;
};

}  // namespace

std::string manifest_rel_path(std::string_view rel_bytes) {
  std::string out;
  out.reserve(rel_bytes.size());
  std::size_t pos = 0;
  while (pos < rel_bytes.size()) {
    std::size_t start = pos;
    char32_t cp = next_code_point(rel_bytes, pos);
    std::string_view bytes = rel_bytes.substr(start, pos - start);
    bool invalid = cp == U'\uFFFD' && bytes != "\xEF\xBF\xBD";
    if (invalid || cp < 0x21 || cp == 0x7F || cp == '%' || is_unicode_white_space(cp)) {
      for (unsigned char b : bytes) append_escaped_byte(out, b);
    } else {
      out.append(bytes);
    }
  }
  return out;
}

std::string manifest_file_name(std::uint64_t seq) {
  std::string digits = std::to_string(seq);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits + ".manifest";
}

std::string manifest_chain_text(std::string_view prev, const std::vector<ManifestEntry>& entries) {
  std::string text(prev);
  text.push_back('\n');
  append_entry_lines(text, entries);
  return text;
}

std::string manifest_top_hash(std::string_view prev, const std::vector<ManifestEntry>& entries) {
  return sha256_hex(manifest_chain_text(prev, entries));
}

Result<ManifestFolder> scan_manifest_folder(const std::string& manifest_dir) {
  ManifestFolder out;
  auto entries = fs::list_dir(manifest_dir);
  if (!entries) {
    if (entries.error().is_not_found()) return out;
    return fail(with_context(entries.error(), manifest_dir + ": "));
  }
  for (const auto& entry : *entries) {
    // "5.manifest.<temp>.tmp" has another extension and stays out.
    std::uint64_t seq = 0;
    if (parse_numbered_name(entry.name, false, seq)) {
      out.manifests.emplace_back(seq, fs::join_path(manifest_dir, entry.name));
    } else if (parse_numbered_name(entry.name, true, seq)) {
      out.replies.emplace_back(seq, fs::join_path(manifest_dir, entry.name));
    }
  }
  sort_by_number(out.manifests);
  sort_by_number(out.replies);
  return out;
}

NumberedPaths list_manifests(const std::string& manifest_dir) {
  auto folder = scan_manifest_folder(manifest_dir);
  if (!folder) return {};
  return std::move(folder->manifests);
}

Manifest parse_manifest(std::string_view text) {
  Manifest m;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    ParsedLine p = parse_line(line, lf != std::string_view::npos);
    if (p.kind == ParsedLine::Kind::Prev) {
      m.prev = p.value;
    } else if (p.kind == ParsedLine::Kind::Top) {
      m.top = p.value;
    } else if (p.kind == ParsedLine::Kind::Entry) {
      m.entries.push_back({std::string(p.value), std::string(p.hash)});
    }
  }
  return m;
}

std::optional<Manifest> load_latest_manifest(const std::string& manifest_dir) {
  auto all = list_manifests(manifest_dir);
  if (all.empty()) return std::nullopt;
  auto text = fs::read_file(all.back().second);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_manifest(*text);
}

bool latest_manifest_readable(const std::string& manifest_dir) {
  auto all = list_manifests(manifest_dir);
  if (all.empty()) return false;
  auto reader = fs::FileReader::open(all.back().second);
  if (!reader) return false;
  LineReader lines(std::move(*reader));
  std::string_view line;
  bool had_lf = false;
  for (;;) {
    auto more = lines.next(line, had_lf);
    if (!more || (*more && !is_valid_utf8(line))) return false;
    if (!*more) return true;
  }
}

std::unordered_map<std::string, std::string> map_manifest_entries(
    const std::vector<ManifestEntry>& entries) {
  std::unordered_map<std::string, std::string> map;
  map.reserve(entries.size());
  for (const auto& e : entries) map[e.rel_path] = e.hash;
  return map;
}

Result<ManifestReport> write_integrity_manifest(const std::string& archive_dir,
                                                const std::string& manifest_dir,
                                                std::uint64_t ts, Env& env) {
  return write_integrity_manifest(archive_dir, manifest_dir, ts, nullptr, env);
}

Result<ManifestReport> write_integrity_manifest(const std::string& archive_dir,
                                                const std::string& manifest_dir,
                                                std::uint64_t ts, AtomicWriter write, Env& env) {
  if (auto s = fs::create_dirs(manifest_dir); !s) return fail(s.error());
  // Two passes that overlapped could load the same predecessor and pick the
  // same number.
  PELLOR_TRY(lock, os::lock_file_exclusive(fs::join_path(manifest_dir, kManifestLockName)));

  PELLOR_TRY(folder, scan_manifest_folder(manifest_dir));
  ChainState chain = check_chain(folder);

  ManifestReport report;
  report.prev = chain.prev;
  std::optional<BaselineGroups> baseline;
  if (!chain.baseline_path.empty()) {
    PELLOR_TRY(groups, BaselineGroups::open(chain.baseline_path, chain.baseline));
    baseline.emplace(std::move(groups));
  }
  Differences differences(std::move(baseline), report);
  if (auto s = differences.start(); !s) return fail(s.error());

  // Written as the walk goes; the top, known only at its end, is filled in then.
  ManifestSink sink(env, manifest_dir, write != nullptr);
  const std::string head = "prev " + report.prev + "\ntop ";
  sink.append(head);
  sink.append(std::string(64, '0'));
  sink.append("\nts " + std::to_string(ts) + "\n");
  Sha256 chain_text;
  sha256_update(chain_text, report.prev);
  sha256_update(chain_text, "\n");

  // A folder that cannot be listed outranks an object that cannot be read, as
  // when the whole walk came before the hashing; of several unreadable
  // objects the first in path order is reported.
  std::optional<Error> unreadable;
  Status merged;
  std::string line, hex;
  auto consume = [&](OrderedHasher::Batch& batch) {
    for (auto& job : batch) {
      if (unreadable || !merged) return;
      // Purged between the listing and the read: it counts as removed, as it
      // would a moment later. A dangling link still fails the pass.
      if (!job.hash && job.hash.error().is_not_found() && !fs::name_exists(job.path)) continue;
      if (!job.hash) {
        unreadable = job.hash.error();
        return;
      }
      hex = to_lower_hex(*job.hash);
      line.assign(hex).append(" ").append(job.rel).append("\n");
      sink.append(line);
      sha256_update(chain_text, line);
      ++report.files;
      merged = differences.add(job.rel, hex);
    }
  };
  constexpr std::size_t kBatch = 32;
  Status walked;
  {
    OrderedHasher hasher(hashing_threads());
    OrderedHasher::Batch batch;
    auto visit = [&](std::string path, std::string rel) -> Status {
      if (!merged) return merged;
      if (unreadable) return {};  // only listing errors can still change the outcome
      batch.push_back({std::move(path), std::move(rel)});
      if (batch.size() >= kBatch) {
        hasher.submit(std::move(batch), consume);
        batch = {};
      }
      return {};
    };
    walked = walk_object_files_in_order(archive_dir, manifest_rel_path, visit);
    if (walked && !batch.empty()) hasher.submit(std::move(batch), consume);
    hasher.finish(consume);
  }
  if (!merged && walked) walked = merged;
  if (!walked) return fail(walked.error());
  if (unreadable) return fail(*unreadable);
  if (auto s = differences.finish(); !s) return fail(s.error());
  report.top = to_lower_hex(sha256_finalize(chain_text));
  sink.write_at(head.size(), report.top);

  // Listed again after the hashing; every number seen, replies included, is used up.
  PELLOR_TRY(now, scan_manifest_folder(manifest_dir));
  std::uint64_t highest = 0;
  for (const NumberedPaths* list : {&now.manifests, &now.replies})
    if (!list->empty()) highest = std::max(highest, list->back().first);
  if (highest == std::numeric_limits<std::uint64_t>::max()) return fail(ErrorKind::Other, std::string(kExhausted));
  report.seq = highest + 1;

  std::string path = fs::join_path(manifest_dir, manifest_file_name(report.seq));
  // Flushed and linked into place, never over an existing file: a manifest is
  // evidence, and neither a torn one nor a replaced one may stand in the chain.
  if (auto s = sink.publish(path, write); !s) return fail(s.error());

  report.chain_error = std::move(chain.error);
  report.chain_ok = report.chain_error.empty();
  return report;
}

}  // namespace pellor
