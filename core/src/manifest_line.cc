/*
 * Builds and reads the text of a manifest. Relative paths are escaped byte by byte, and entry
 * lines are joined under a prev value to form the chain text, whose SHA-256 hex is the top. Lines
 * are parsed leniently. ManifestLineReader refills one buffer in 64 KiB chunks and keeps only the
 * unread tail, so a line view it returns lasts only until the next call moves or grows that
 * buffer.
 */
#include "manifest_line.h"

#include "text.h"

namespace pellor {
namespace {

// Writes '%' and two uppercase hex digits, so byte 0x0A becomes %0A.
void append_escaped_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void append_entry_lines(std::string& out, const std::vector<ManifestEntry>& entries) {
  for (const auto& e : entries) out.append(e.hash).append(" ").append(e.rel_path).append("\n");
}

}  // namespace

std::string manifest_rel_path(std::string_view rel_bytes) {
  std::string out;
  out.reserve(rel_bytes.size());
  std::size_t pos = 0;
  while (pos < rel_bytes.size()) {
    std::size_t start = pos;
    char32_t cp = next_code_point(rel_bytes, pos);
    std::string_view bytes = rel_bytes.substr(start, pos - start);
    // U+FFFD decoded from anything other than its own three bytes marks an invalid sequence, and
    // that sequence's raw bytes are escaped one by one; a genuine U+FFFD is kept as written.
    bool invalid = cp == U'\uFFFD' && bytes != "\xEF\xBF\xBD";
    // Controls, space, DEL, '%' and Unicode white space are escaped, so a path never holds a blank
    // that would split an entry line, and every '%' in the output starts an escape.
    if (invalid || cp < 0x21 || cp == 0x7F || cp == '%' || is_unicode_white_space(cp)) {
      for (unsigned char b : bytes) append_escaped_byte(out, b);
    } else {
      out.append(bytes);
    }
  }
  return out;
}

// Chain text is prev, an LF, then one "<hash> <path>" LF line per entry in the given order; with
// no entries it is prev followed by a single LF.
std::string manifest_chain_text(std::string_view prev, const std::vector<ManifestEntry>& entries) {
  std::string text(prev);
  text.push_back('\n');
  append_entry_lines(text, entries);
  return text;
}

std::string manifest_top_hash(std::string_view prev, const std::vector<ManifestEntry>& entries) {
  return sha256_hex(manifest_chain_text(prev, entries));
}

ManifestLine parse_manifest_line(std::string_view line, bool had_lf) {
  // Only a CR right before a consumed LF is dropped; a last line without an LF keeps a trailing
  // CR.
  if (had_lf && line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("prev ")) return {ManifestLine::Kind::Prev, trim_white_space(line.substr(5)), {}};
  if (line.starts_with("top ")) return {ManifestLine::Kind::Top, trim_white_space(line.substr(4)), {}};
  // "ts " lines return the default Other kind, so callers pass over them.
  if (line.starts_with("ts ")) return {};
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  // The hash is everything before the first blank, so "ab12  dir/x " gives hash "ab12" and path
  // "dir/x" after trimming.
  return {ManifestLine::Kind::Entry, trim_white_space(line.substr(blank + 1)),
          trim_white_space(line.substr(0, blank))};
}

void hash_entry_line(Sha256& sha, std::string_view hash, std::string_view rel) {
  sha256_update(sha, hash);
  sha256_update(sha, " ");
  sha256_update(sha, rel);
  sha256_update(sha, "\n");
}

Result<bool> ManifestLineReader::next(std::string_view& line, bool& had_lf) {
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
    // Consumed bytes are dropped before each read, so the buffer holds one partial line plus a
    // chunk; moving these bytes is also why an earlier line view stops being valid.
    buf_.erase(0, pos_);
    pos_ = 0;
    std::size_t have = buf_.size();
    buf_.resize(have + kChunk);
    auto n = reader_.read(buf_.data() + have, kChunk);
    if (!n) return fail(n.error());
    buf_.resize(have + *n);
    bytes_ += *n;
    // The final byte read is kept so that ends_with_lf can tell, after the last line, whether the
    // file ended on an LF.
    if (*n > 0) last_ = buf_.back();
    eof_ = *n == 0;
  }
}

}  // namespace pellor
