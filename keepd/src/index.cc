#include "index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "bytes.h"
#include "cipher.h"
#include "platform/file_reader.h"
#include "platform/byte_vector.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/line_file.h"
#include "platform/os.h"
#include "platform/temp_name.h"
#include "sha256.h"
#include "text.h"

namespace pellor::keepd {
namespace {

constexpr size_t kMaxTokenLength = 48;
constexpr size_t kMaxTokens = 4000;

constexpr bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name without its last dot and what follows; "..", dot-less names and names
// whose only dot leads are kept whole.
std::string_view file_stem(std::string_view name) {
  if (name == "..") return name;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

IndexFiles open_index(const std::string& index_dir, Console& console) {
  if (auto made = fs::create_dirs(index_dir, 0700); !made)
    console.err("warning: cannot open index at " + index_dir + ": " + made.error().text + "\n");
  // Never another folder instead: lines appended there would be found by no search of
  // this index. The first read or write of a file reports the trouble, and the ingest
  // pass keeps the record in the spool until its lines are in.
  return {fs::join_path(index_dir, "catalog.tsv"), fs::join_path(index_dir, "fulltext.tsv")};
}

std::string sanitize_tsv_field(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::string format_catalog_line(std::string_view digest, const MessageMeta& meta) {
  std::string to;
  for (size_t i = 0; i < meta.to.size(); ++i) {
    if (i > 0) to.push_back(',');
    to.append(meta.to[i]);
  }
  std::string line(digest);
  for (const std::string& field :
       {std::to_string(meta.captured), std::to_string(meta.size), sanitize_tsv_field(meta.from),
        sanitize_tsv_field(to), sanitize_tsv_field(meta.subject), sanitize_tsv_field(meta.date),
        sanitize_tsv_field(meta.message_id), sanitize_tsv_field(meta.case_id),
        sanitize_tsv_field(meta.retention)}) {
    line.push_back('\t');
    line.append(field);
  }
  line.push_back('\n');
  return line;
}

namespace {

// Each byte as a token holds it (ASCII letters lower-cased, digits as they are), or 0
// for a separator.
constexpr std::array<char, 256> kTokenByte = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c)
    if (is_ascii_alnum(static_cast<unsigned char>(c))) table[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return table;
}();

std::uint64_t token_hash(const char* p, size_t n) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

}  // namespace

std::vector<std::string> tokenize_fulltext(std::string_view record) {
  // Every byte of a multi-byte or invalid UTF-8 sequence is 0x80 or above, so working on
  // bytes treats them exactly as the decoded characters (non-ASCII, U+FFFD): separators.
  std::vector<std::string> tokens;
  // The tokens kept so far, by hash, in open addressing: a token seen again costs
  // no allocation. Twice as many slots as tokens can be kept, so probes stay short.
  constexpr size_t kSlots = 8192;
  static_assert(kSlots >= 2 * kMaxTokens && (kSlots & (kSlots - 1)) == 0);
  std::vector<std::uint32_t> slots(kSlots, 0);  // 1 + the token's index; 0 free
  char current[kMaxTokenLength];
  auto keep = [&](size_t length) {
    for (size_t slot = token_hash(current, length) & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
      std::uint32_t held = slots[slot];
      if (held == 0) {
        tokens.emplace_back(current, length);
        slots[slot] = static_cast<std::uint32_t>(tokens.size());
        return;
      }
      const std::string& token = tokens[held - 1];
      if (token.size() == length && std::memcmp(token.data(), current, length) == 0) return;
    }
  };
  const char* p = record.data();
  const char* const end = p + record.size();
  while (p < end) {
    char c = kTokenByte[static_cast<unsigned char>(*p++)];
    if (c == 0) continue;
    size_t length = 0;
    current[length++] = c;
    // The rest of an overlong run is dropped, not started as a new token.
    for (; p < end && (c = kTokenByte[static_cast<unsigned char>(*p)]) != 0; ++p)
      if (length < kMaxTokenLength) current[length++] = c;
    if (length >= 2) {
      keep(length);
      if (tokens.size() >= kMaxTokens) return tokens;
    }
  }
  return tokens;
}

std::string format_fulltext_line(std::string_view digest, const std::vector<std::string>& tokens) {
  std::string line(digest);
  line.push_back('\t');
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line.append(tokens[i]);
  }
  line.push_back('\n');
  return line;
}

namespace {

Status read_line_blocks(const std::string& path, const std::function<void(std::string_view)>& on_block) {
  PELLOR_TRY(reader, fs::FileReader::open(path, fs::Links::Refuse));
  // A piece small enough to stay in the processor's cache while the block is checked
  // and then scanned; a longer line makes the buffer grow until it fits.
  constexpr size_t kPiece = 1 << 20;
  std::string buffer(kPiece, '\0');
  size_t held = 0;  // bytes of an unfinished line carried over at the buffer's front
  auto hand_on = [&](std::string_view block) -> Status {
    if (!is_valid_utf8(block)) return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    on_block(block);
    return {};
  };
  for (;;) {
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);
    PELLOR_TRY(got, reader.read(buffer.data() + held, buffer.size() - held));
    if (got == 0) break;
    size_t filled = held + got;
    // Only the new bytes can hold the block's last LF: the held ones have none.
    const char* lf = find_last_byte(buffer.data() + held, '\n', got);
    held = filled;
    if (!lf) continue;
    size_t end = static_cast<size_t>(lf - buffer.data()) + 1;
    if (auto s = hand_on(std::string_view(buffer.data(), end)); !s) return s;
    held = filled - end;
    std::memmove(buffer.data(), buffer.data() + end, held);
  }
  if (held > 0) return hand_on(std::string_view(buffer.data(), held));
  return {};
}

}  // namespace

Status for_each_line_block(const std::string& path, const std::function<void(std::string_view)>& on_block) {
  auto read = read_line_blocks(path, on_block);
  if (!read) return fail(with_context(read.error(), path + ": "));
  return read;
}

namespace {

// The first TAB or LF in [p, end), or end: eight bytes at a time, as catalog fields are
// short and a library call per field costs more than the search itself.
const char* find_tab_or_lf(const char* p, const char* end) {
  if constexpr (simd::kNative) {
    const simd::Bytes16 tab = simd::splat('\t'), lf = simd::splat('\n');
    while (end - p >= 16) {
      const simd::Bytes16 v = simd::load(p);
      const std::uint32_t hit = simd::top_bits(simd::eq(v, tab) | simd::eq(v, lf));
      if (hit) return p + std::countr_zero(hit);
      p += 16;
    }
  }
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t t = w ^ (kOnes * '\t'), l = w ^ (kOnes * '\n');
    std::uint64_t hit = ((t - kOnes) & ~t & kHighs) | ((l - kOnes) & ~l & kHighs);
    if (hit) return p + (__builtin_ctzll(hit) >> 3);
    p += 8;
  }
  while (p < end && *p != '\t' && *p != '\n') ++p;
  return p;
}

}  // namespace

void for_each_catalog_record_in(std::string_view lines, const std::function<void(const CatalogLine&)>& on_record) {
  const char* p = lines.data();
  const char* const block_end = p + lines.size();
  CatalogLine r;
  std::string_view fields[10];
  while (p < block_end) {
    // Fields beyond the tenth are ignored, so the tenth ends at the next TAB.
    size_t count = 0;
    const char* f = p;
    const char* stop;
    for (;;) {
      stop = find_tab_or_lf(f, block_end);
      fields[count++] = std::string_view(f, static_cast<size_t>(stop - f));
      if (stop == block_end || *stop == '\n' || count == 10) break;
      f = stop + 1;
    }
    const char* lf = stop;
    if (stop < block_end && *stop == '\t')
      lf = static_cast<const char*>(std::memchr(stop, '\n', static_cast<size_t>(block_end - stop)));
    if (!lf) lf = block_end;
    // One CR before the LF belongs to the line end; a last line without LF keeps it.
    if (lf < block_end && stop == lf && lf > p && lf[-1] == '\r') fields[count - 1].remove_suffix(1);
    p = lf < block_end ? lf + 1 : block_end;
    if (count < 9) continue;
    r.digest = fields[0];
    std::uint64_t captured = 0;
    r.captured = parse_u64(fields[1], captured) ? captured : 0;
    r.from = fields[3];
    r.to = fields[4];
    r.subject = fields[5];
    r.message_id = fields[7];
    r.case_id = fields[8];
    r.retention = count > 9 ? fields[9] : std::string_view();
    on_record(r);
  }
}

Status for_each_catalog_record(const std::string& catalog_path,
                               const std::function<void(const CatalogLine&)>& on_record) {
  auto read = for_each_line_block(catalog_path,
                                  [&](std::string_view block) { for_each_catalog_record_in(block, on_record); });
  if (!read && read.error().is_not_found()) return {};
  return read;
}

Result<std::vector<CatalogRecord>> load_catalog(const std::string& catalog_path) {
  std::vector<CatalogRecord> records;
  auto read = for_each_catalog_record(catalog_path, [&](const CatalogLine& l) {
    records.push_back(CatalogRecord{std::string(l.digest), std::string(l.from), std::string(l.to),
                                    std::string(l.subject), std::string(l.message_id), std::string(l.case_id),
                                    std::string(l.retention), l.captured});
  });
  if (!read) return fail(read.error());
  return records;
}

std::uint64_t count_catalog_entries(const std::string& catalog_path) {
  return count_catalog_records(catalog_path).value_or(0);
}

Result<std::uint64_t> count_catalog_records(const std::string& catalog_path) {
  std::uint64_t count = 0;
  if (auto s = for_each_catalog_record(catalog_path, [&](const CatalogLine&) { ++count; }); !s) return fail(s.error());
  return count;
}

Result<std::vector<RetentionRecord>> load_retention_records(const std::string& catalog_path) {
  PELLOR_TRY(records, load_catalog(catalog_path));
  std::vector<RetentionRecord> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back({std::move(r.digest), std::move(r.retention), r.captured});
  return out;
}

RetentionRecords RetentionRecords::catalog(std::string path) {
  RetentionRecords out;
  out.catalog_ = std::move(path);
  return out;
}

Status RetentionRecords::for_each(const std::function<void(const RetentionLine&)>& visit) const {
  if (catalog_)
    return for_each_catalog_record(*catalog_, [&](const CatalogLine& l) { visit({l.digest, l.retention, l.captured}); });
  for (const auto& r : list_) visit({r.digest, r.retention, r.captured});
  return {};
}

std::string index_lock_path(const IndexFiles& index) {
  std::string folder = fs::parent_path(index.catalog);
  return fs::join_path(folder.empty() ? "." : folder, "index.lock");
}

Result<os::FileLock> lock_index(const IndexFiles& index) {
  return Env::Default().lock_file(index_lock_path(index), index.lock_wait_millis);
}

Status append_index_lines(const IndexFiles& index, std::string_view catalog_line, std::string_view fulltext_line,
                          Env& env) {
  // A line cut by a killed writer would swallow this one and, cut inside a character,
  // make the whole file unreadable as text; its record comes back with the next rebuild.
  if (auto s = fs::drop_unterminated_last_line(index.catalog); !s) return s;
  if (auto s = env.append_file(index.catalog, catalog_line, {}); !s) return s;
  if (auto s = fs::drop_unterminated_last_line(index.fulltext); !s) return s;
  return env.append_file(index.fulltext, fulltext_line, {});
}

Status flush_index_files(const IndexFiles& index, Env& env) {
  for (const std::string* path : {&index.catalog, &index.fulltext})
    if (auto s = env.sync_file(*path); !s && !s.error().is_not_found()) return fail(with_path(s.error(), *path));
  // The two names too, for files the batch created, and index_dir's own name, which
  // an earlier process may have made without its flush reaching the disk. A holder we
  // may enter but not read cannot be flushed by us.
  const std::string dir = fs::parent_path(index.catalog);
  if (auto s = env.sync_dir(dir); !s) return fail(with_path(s.error(), dir));
  const std::string holder = fs::parent_path(dir).empty() ? std::string(".") : fs::parent_path(dir);
  if (auto s = env.sync_dir(holder); !s && s.error().kind != ErrorKind::PermissionDenied)
    return fail(with_path(s.error(), holder));
  return {};
}

Status for_each_byte_line(const std::string& path, const std::function<bool(std::string_view)>& take) {
  auto reader = fs::FileReader::open(path);
  if (!reader) return fail(with_context(reader.error(), path + ": "));
  std::string pending;  // the start of a line the last piece did not finish
  std::string buffer(1 << 20, '\0');
  for (;;) {
    auto got = reader->read(buffer.data(), buffer.size());
    if (!got) return fail(with_context(got.error(), path + ": "));
    if (*got == 0) break;
    std::string_view piece(buffer.data(), *got);
    for (size_t pos = 0;;) {
      size_t lf = piece.find('\n', pos);
      if (lf == std::string_view::npos) {
        pending.append(piece.substr(pos));
        break;
      }
      std::string_view line = piece.substr(pos, lf - pos);
      if (!pending.empty()) line = pending.append(line);
      if (!take(line)) return {};
      pending.clear();
      pos = lf + 1;
    }
  }
  if (!pending.empty()) (void)take(pending);
  return {};
}

namespace {

// The first line of the index file that starts with the digest and a TAB, its LF
// included, when there is one and it is valid UTF-8. Streamed and not checked as a
// whole, so a file that is damaged elsewhere still gives up the lines it holds. A
// missing file holds none.
Result<std::optional<std::string>> find_index_line(const std::string& path, std::string_view digest) {
  const std::string prefix = std::string(digest) + "\t";
  std::optional<std::string> found;
  auto read = for_each_byte_line(path, [&](std::string_view line) {
    if (!line.starts_with(prefix) || !is_valid_utf8(line)) return true;
    found = std::string(line) + "\n";
    return false;
  });
  if (!read && !read.error().is_not_found()) return fail(read.error());
  return found;
}

}  // namespace

namespace {

struct RecordLines {
  std::string catalog, fulltext;
  bool fails_digest = false;  // the object does not hold the record its name promises
};

// One digest a line, with its LF.
std::string failing_digest_lines(const std::vector<std::string>& digests) {
  std::string out;
  for (const auto& d : digests) out += d + "\n";
  return out;
}

// The index lines of one object file; none for a stray "x.m" outside its object
// path, which holds no record of the store (named in `strays`, passed over).
Result<std::optional<RecordLines>> lines_of_object(const IndexFiles& index, const ObjectStore& store,
                                                   const ObjectFile& file, std::vector<std::string>* mismatched,
                                                   std::vector<std::string>* strays) {
  std::string digest = decode_utf8_lossy(file_stem(file.name));
  if (auto own = object_path(store.root, digest); !own || *own != file.path) {
    if (strays) strays->push_back(file.path);
    return std::optional<RecordLines>{};
  }
  auto read = read_object(store, digest);
  if (!read) {
    // The failure names the object, as the walk's own failures name their folder.
    Error e = std::move(read).error();
    if (!e.text.starts_with(file.path)) e = with_context(std::move(e), file.path + ": ");
    return fail(std::move(e));
  }
  const std::string& bytes = *read;
  RecordLines out;
  if (sha256_hex(bytes) == digest) {
    out.catalog = format_catalog_line(digest, parse_message_meta(bytes));
    out.fulltext = format_fulltext_line(digest, tokenize_fulltext(bytes));
    return std::optional<RecordLines>{std::move(out)};
  }
  // Bytes that are not the named record must not speak for it, yet the record must
  // stay findable, so that search shows it and export and verify report it: the
  // lines it was archived with, else its digest alone (which never expires).
  if (mismatched) mismatched->push_back(file.path);
  out.fails_digest = true;
  PELLOR_TRY(old_catalog, find_index_line(index.catalog, digest));
  PELLOR_TRY(old_fulltext, find_index_line(index.fulltext, digest));
  out.catalog = old_catalog ? std::move(*old_catalog) : digest + std::string(9, '\t') + "\n";
  out.fulltext = old_fulltext ? std::move(*old_fulltext) : digest + "\t\n";
  return std::optional<RecordLines>{std::move(out)};
}

}  // namespace

Result<std::uint64_t> rebuild_index(const IndexFiles& index, const ObjectStore& store,
                                    std::vector<std::string>* mismatched, std::vector<std::string>* strays) {
  PELLOR_TRY(lock, lock_index(index));
  // What a rebuild killed half-way left; the lock keeps out every live writer here.
  std::string folder = fs::parent_path(index.catalog);
  (void)remove_stale_temp_files(Env::Default(), folder.empty() ? "." : folder,
                                static_cast<std::int64_t>(os::unix_time_nanos() / 1000000000ull));
  // Lines go straight to the temporary files: one record in memory at a time. The old
  // files are replaced only after every object was read and both new files are on disk.
  // Whole lines gathered up to 1 MiB go out with one write call.
  fs::WriteOptions options = fs::WriteOptions::replace(0600);
  options.buffer_bytes = 1 << 20;
  PELLOR_TRY(catalog, Env::Default().begin_write(index.catalog, options));
  PELLOR_TRY(fulltext, Env::Default().begin_write(index.fulltext, options));
  std::uint64_t count = 0;
  std::vector<std::string> failing;
  auto visit = [&](ObjectFile& file) -> Result<bool> {
    PELLOR_TRY(lines, lines_of_object(index, store, file, mismatched, strays));
    if (!lines) return true;
    if (lines->fails_digest) failing.push_back(decode_utf8_lossy(file_stem(file.name)));
    if (auto s = catalog.append(lines->catalog); !s) return fail(s.error());
    if (auto s = fulltext.append(lines->fulltext); !s) return fail(s.error());
    ++count;
    return true;
  };
  // Strict: an index without the records of a folder it could not list would be
  // taken for the whole archive (a hold would miss them, a purge delete them).
  ObjectWalkRules by_name;
  by_name.order = ObjectWalkRules::Order::ByName;
  by_name.strict = true;
  if (auto s = walk_object_files(store.root, by_name, visit); !s) return fail(s.error());
  if (auto s = catalog.finish(); !s) return fail(s.error());
  if (auto s = fulltext.finish(); !s) return fail(s.error());
  // What the objects are, whichever index is in use: written first, so that a
  // published index never comes without it.
  const std::string failing_path = failing_digest_path(index);
  if (failing.empty()) {
    if (auto s = fs::remove_file(failing_path); !s && !s.error().is_not_found()) return fail(s.error());
  } else if (auto s = fs::write_file(failing_path, failing_digest_lines(failing), fs::WriteOptions::replace(0600));
             !s) {
    return fail(s.error());
  }
  if (auto s = catalog.publish(index.catalog); !s) return fail(s.error());
  if (auto s = fulltext.publish(index.fulltext); !s) return fail(s.error());
  return count;
}

std::string failing_digest_path(const IndexFiles& index) {
  std::string folder = fs::parent_path(index.catalog);
  return fs::join_path(folder.empty() ? "." : folder, "failing-digests.txt");
}

Result<std::uint64_t> count_failing_digests(const IndexFiles& index) {
  const std::string path = failing_digest_path(index);
  std::unordered_set<std::string> digests;
  auto read = for_each_line_block(path, [&](std::string_view block) {
    for (size_t pos = 0; pos < block.size();) {
      size_t lf = block.find('\n', pos);
      std::string_view line = block.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
      pos = lf == std::string_view::npos ? block.size() : lf + 1;
      if (!line.empty()) digests.emplace(line);
    }
  });
  if (!read && !read.error().is_not_found()) return fail(read.error());
  return static_cast<std::uint64_t>(digests.size());
}

Result<bool> index_file_holds(const std::string& path, std::string_view digest) {
  auto reader = fs::FileReader::open(path, fs::Links::Refuse);
  if (!reader) {
    if (reader.error().is_not_found()) return false;
    return fail(reader.error());
  }
  // A line of the digest starts the file or follows an LF; the buffer keeps the tail
  // of the previous piece so a match across two pieces is found.
  const std::string needle = "\n" + std::string(digest) + "\t";
  const ByteFinder finder(needle);
  constexpr size_t kPiece = 1 << 20;
  std::string buffer(kPiece + needle.size(), '\0');
  buffer[0] = '\n';
  size_t held = 1;
  for (;;) {
    PELLOR_TRY(got, reader->read(buffer.data() + held, buffer.size() - held));
    if (got == 0) return false;
    size_t filled = held + got;
    if (finder.find(buffer.data(), filled) != nullptr) return true;
    held = std::min(filled, needle.size() - 1);
    std::memmove(buffer.data(), buffer.data() + filled - held, held);
  }
}

Status append_missing_index_lines(const IndexFiles& index, std::string_view digest, std::string_view catalog_line,
                                  std::string_view fulltext_line, Env& env) {
  // A line cut by a killed writer is no line: cut it first, then look.
  if (auto s = fs::drop_unterminated_last_line(index.catalog); !s) return s;
  if (auto s = fs::drop_unterminated_last_line(index.fulltext); !s) return s;
  PELLOR_TRY(in_catalog, index_file_holds(index.catalog, digest));
  // Lines are appended catalog first, so a record without its catalog line has no
  // full-text line either.
  if (!in_catalog) return append_index_lines(index, catalog_line, fulltext_line, env);
  PELLOR_TRY(in_fulltext, index_file_holds(index.fulltext, digest));
  if (in_fulltext) return {};
  return env.append_file(index.fulltext, fulltext_line, {});
}

namespace {

// Lines of a text file, a last one without LF included; an unreadable file gives none.
Result<std::uint64_t> count_lines(const std::string& path) {
  std::uint64_t lines = 0;
  bool open_line = false;
  auto read = for_each_line_block(path, [&](std::string_view block) {
    lines += static_cast<std::uint64_t>(std::count(block.begin(), block.end(), '\n'));
    open_line = !block.empty() && block.back() != '\n';
  });
  if (!read) {
    if (read.error().is_not_found()) return std::uint64_t{0};
    return fail(read.error());
  }
  return lines + (open_line ? 1 : 0);
}

// Lines for every object the catalog does not list, appended; the caller holds
// lock_index.
Result<std::uint64_t> append_unindexed_records(const IndexFiles& index, const ObjectStore& store,
                                               std::vector<std::string>* mismatched,
                                               std::vector<std::string>* strays) {
  std::unordered_set<std::string> listed;
  if (auto s = for_each_catalog_record(index.catalog, [&](const CatalogLine& l) { listed.emplace(l.digest); }); !s)
    return fail(s.error());
  std::uint64_t appended = 0;
  auto visit = [&](ObjectFile& file) -> Result<bool> {
    std::string digest = decode_utf8_lossy(file_stem(file.name));
    if (listed.contains(digest)) return true;
    PELLOR_TRY(lines, lines_of_object(index, store, file, mismatched, strays));
    if (!lines) return true;
    if (lines->fails_digest) {
      if (auto s = fs::append_file(failing_digest_path(index), digest + "\n"); !s) return fail(s.error());
    }
    if (auto s = append_missing_index_lines(index, digest, lines->catalog, lines->fulltext); !s)
      return fail(s.error());
    listed.insert(digest);
    ++appended;
    return true;
  };
  ObjectWalkRules by_name;
  by_name.order = ObjectWalkRules::Order::ByName;
  by_name.strict = true;
  if (auto s = walk_object_files(store.root, by_name, visit); !s) return fail(s.error());
  return appended;
}

}  // namespace

Result<IndexCatchUp> catch_up_index(const IndexFiles& index, const ObjectStore& store,
                                    std::vector<std::string>* mismatched, std::vector<std::string>* strays,
                                    const PurgedDigests& purged) {
  IndexCatchUp out;
  {
    PELLOR_TRY(lock, lock_index(index));
    // A folder that cannot be listed fails the catch-up: a rebuild could only fail on it too.
    if (auto s = count_object_files(store.root, out.objects); !s) return fail(s.error());
    std::uint64_t catalog = 0, present = 0;
    std::unordered_set<std::string> missing;
    auto counted = for_each_catalog_record(index.catalog, [&](const CatalogLine& l) {
      ++catalog;
      auto path = object_path(store.root, l.digest);
      if (!path) return;  // names no record: nothing of the archive is lost with it
      if (fs::name_exists(*path)) ++present;
      else missing.emplace(l.digest);
    });
    auto fulltext = count_lines(index.fulltext);
    // An index that cannot be read is rebuilt as well.
    if (counted && fulltext && catalog == out.objects && *fulltext == out.objects && missing.empty()) return out;
    if (counted && !missing.empty()) {
      // An audit log that cannot be read accounts for nothing.
      std::unordered_set<std::string> deleted;
      if (purged) {
        if (auto loaded = purged(missing))
          deleted = std::move(*loaded);
        else
          out.purged_error = loaded.error();
      }
      for (const std::string& d : missing)
        if (!deleted.contains(d)) ++out.missing_not_purged;
    }
    if (out.missing_not_purged > 0) {
      if (present < out.objects) {
        PELLOR_TRY(appended, append_unindexed_records(index, store, mismatched, strays));
        out.appended = appended;
      }
      return out;
    }
  }
  PELLOR_TRY(count, rebuild_index(index, store, mismatched, strays));
  out.rebuilt = count;
  return out;
}

}  // namespace pellor::keepd
