#include "meta.h"

#include <array>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "address.h"
#include "charset.h"
#include "text.h"

namespace pellor {
namespace {

// The header names the metadata reads. Only the first field of each name is
// ever consulted, so the parser keeps just those instead of every field:
// a header block of millions of lines then costs no more than its bytes.
enum Wanted : size_t {
  kEnvelopeFrom, kFrom, kEnvelopeTo, kTo, kCc, kSubject, kDate, kMessageId,
  kCase, kRetention, kCaptured, kRecipientCount, kWantedCount
};
constexpr std::array<std::string_view, kWantedCount> kWantedNames = {
    "x-journal-envelope-from", "from", "x-journal-envelope-to", "to", "cc", "subject",
    "date", "message-id", "x-journal-case", "x-journal-retention", "x-journal-captured",
    "x-journal-recipient-count"};

// The lines keepcap writes ahead of the message; X-Journal-Captured is the last.
bool is_provenance(size_t slot) {
  return slot == kEnvelopeFrom || slot == kEnvelopeTo || slot == kRecipientCount || slot == kCase ||
         slot == kCaptured;
}

using Fields = std::array<std::optional<std::string>, kWantedCount>;

// The header block ends at the first LF LF or CR LF CR LF.
size_t header_block_end(std::string_view b) {
  const size_t n = b.size();
  if (n < 2) return n;
  size_t j = 0;
  while (j + 1 < n) {
    const void* hit = std::memchr(b.data() + j, '\n', n - 1 - j);
    if (!hit) break;
    j = static_cast<size_t>(static_cast<const char*>(hit) - b.data());
    // A CR LF CR LF whose first LF is at j starts before an LF LF at j.
    if (j >= 1 && j + 2 < n && b[j - 1] == '\r' && b[j + 1] == '\r' && b[j + 2] == '\n') return j - 1;
    if (b[j + 1] == '\n') return j;
    ++j;
  }
  return n;
}

// The wanted slot of a raw field name, if any. Names with invalid UTF-8
// carry U+FFFD once decoded and so never equal a wanted name.
std::optional<size_t> wanted_slot(std::string_view raw_name) {
  if (!is_valid_utf8(raw_name)) return std::nullopt;
  const std::string_view name = trim_white_space(raw_name);
  for (size_t i = 0; i < kWantedCount; ++i) {
    const std::string_view want = kWantedNames[i];
    if (name.size() != want.size()) continue;
    bool equal = true;
    for (size_t k = 0; k < want.size() && equal; ++k) {
      char ch = name[k];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      equal = ch == want[k];
    }
    if (equal) return i;
  }
  return std::nullopt;
}

// Decoding the block as UTF-8 and then splitting at LF is the same as
// splitting the raw bytes and decoding each line: LF and CR are never part
// of a multi-byte sequence or of an invalid subpart.
//
// A record that starts with provenance lines holds the message right after
// the X-Journal-Captured line. The message's header is read as if it stood
// alone: a folded or colon-less first line of the message is its own and
// continues no provenance line, so the capture time reads back as written.
Fields read_fields(std::string_view block) {
  Fields fields;
  bool in_provenance = true;
  bool have_field = false;
  std::string* current = nullptr;  // value of the latest field, when it is kept
  size_t pos = 0;
  while (pos <= block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const bool folded = line[0] == ' ' || line[0] == '\t';
    if (folded && have_field) {
      in_provenance = false;
      if (current) {
        current->push_back(' ');
        current->append(trim_white_space(decode_utf8_lossy(line)));
      }
      continue;
    }
    const size_t colon = line.find(':');
    const auto slot = colon == std::string_view::npos ? std::nullopt : wanted_slot(line.substr(0, colon));
    const bool provenance_line = in_provenance && !folded && slot && is_provenance(*slot);
    in_provenance = provenance_line;
    if (colon == std::string_view::npos) continue;
    have_field = true;
    current = nullptr;
    if (slot && !fields[*slot]) {
      fields[*slot] = std::string(trim_white_space(decode_utf8_lossy(line.substr(colon + 1))));
      current = &*fields[*slot];
    }
    if (provenance_line && *slot == kCaptured) {
      in_provenance = false;
      have_field = false;
      current = nullptr;
    }
  }
  return fields;
}

// `seen` holds slices of the field values, which outlive the lookups.
void append_new_addresses(std::vector<std::string>& list, std::unordered_set<std::string_view>& seen,
                          std::string_view text) {
  AddressTokenizer tokenizer{text};
  while (auto token = next_address_token(tokenizer))
    if (seen.insert(*token).second) list.emplace_back(*token);
}

constexpr int kBadSymbol = -1;
constexpr int kSkipSymbol = -2;

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == ' ' || c == '=') return kSkipSymbol;
  return kBadSymbol;
}

std::optional<std::string> decode_b(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int pending = 0;
  for (char ch : text) {
    const int v = base64_value(static_cast<unsigned char>(ch));
    if (v == kSkipSymbol) continue;
    if (v == kBadSymbol) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++pending == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      pending = 0;
    }
  }
  if (pending == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else if (pending == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_q(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '_') {
      out.push_back(' ');
    } else if (ch == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Finds the first "?=" at or after a position. Scans only move forward, so
// remembering the last hit keeps a line of many broken words linear.
class CloseFinder {
 public:
  explicit CloseFinder(std::string_view text) : text_(text) {}
  size_t find(size_t from) {
    if (searched_ && (hit_ == std::string_view::npos || hit_ >= from)) return hit_;
    searched_ = true;
    hit_ = text_.find("?=", from);
    return hit_;
  }

 private:
  std::string_view text_;
  size_t hit_ = std::string_view::npos;
  bool searched_ = false;
};

}  // namespace

std::string decode_encoded_words(std::string_view text) {
  std::string out;
  CloseFinder closes(text);
  CharsetDecoder charsets;
  // Decoded words whose bytes are converted together: one word, or adjacent
  // words of one charset (B or Q alike) with only white space between, which
  // is no part of the text. Senders split a word or a character that way.
  // Where each word decodes alone (ISO-2022-*, UTF-16/32), a word joins the
  // run only while the run's bytes end inside a character.
  struct Run {
    bool open = false;
    std::string_view charset;
    std::string bytes;
    bool word_by_word = false;
    bool inside_character = false;
  } run;
  auto flush = [&] {
    if (run.open) out.append(charsets.decode(run.charset, run.bytes));
    run.open = false;
  };
  size_t rest = 0;
  for (;;) {
    const size_t open = text.find("=?", rest);
    if (open == std::string_view::npos) {
      flush();
      out.append(text.substr(rest));
      return out;
    }
    const std::string_view gap = text.substr(rest, open - rest);
    const size_t tail = open + 2;
    const size_t q1 = text.find('?', tail);
    const size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
    const size_t close = q2 == std::string_view::npos ? q2 : closes.find(q2 + 1);
    if (close == std::string_view::npos) {
      flush();
      out.append(gap);
      out.append("=?");
      rest = tail;
      continue;
    }
    const std::string_view charset = text.substr(tail, q1 - tail);
    const std::string_view letter = text.substr(q1 + 1, q2 - q1 - 1);
    const std::string_view encoded = text.substr(q2 + 1, close - q2 - 1);
    std::optional<std::string> bytes;
    if (letter == "B" || letter == "b")
      bytes = decode_b(encoded);
    else if (letter == "Q" || letter == "q")
      bytes = decode_q(encoded);
    rest = close + 2;
    if (!bytes) {
      // A word that does not decode stays exactly as written.
      flush();
      out.append(gap);
      out.append(text.substr(open, close + 2 - open));
      continue;
    }
    const bool white_gap = gap.find_first_not_of(" \t\r\n") == std::string_view::npos;
    const bool adjacent = run.open && white_gap;
    if (adjacent && (run.charset == charset || same_charset(run.charset, charset)) &&
        (!run.word_by_word || run.inside_character)) {
      if (run.word_by_word) run.inside_character = charsets.ends_inside_character(charset, *bytes, false);
      run.bytes.append(*bytes);
      continue;
    }
    flush();
    if (!adjacent) out.append(gap);
    run.open = true;
    run.charset = charset;
    run.word_by_word = charsets.decodes_word_by_word(charset);
    run.inside_character = run.word_by_word && charsets.ends_inside_character(charset, *bytes, true);
    run.bytes = std::move(*bytes);
  }
}

MessageMeta parse_message_meta(std::string_view bytes) {
  MessageMeta meta;
  meta.size = bytes.size();
  Fields f = read_fields(bytes.substr(0, header_block_end(bytes)));
  auto take = [&](Wanted w) -> std::string { return f[w] ? std::move(*f[w]) : std::string(); };

  if (f[kEnvelopeFrom] && !f[kEnvelopeFrom]->empty() && *f[kEnvelopeFrom] != "<>")
    meta.from = take(kEnvelopeFrom);
  else if (f[kFrom])
    meta.from = decode_encoded_words(*f[kFrom]);

  std::unordered_set<std::string_view> seen;
  if (f[kEnvelopeTo]) append_new_addresses(meta.to, seen, *f[kEnvelopeTo]);
  if (meta.to.empty()) {
    if (f[kTo]) append_new_addresses(meta.to, seen, *f[kTo]);
    if (f[kCc]) append_new_addresses(meta.to, seen, *f[kCc]);
  }

  if (f[kSubject]) meta.subject = decode_encoded_words(*f[kSubject]);
  meta.date = take(kDate);
  meta.message_id = take(kMessageId);
  meta.case_id = take(kCase);
  if (f[kRetention]) meta.retention = ascii_lower(trim_white_space(*f[kRetention]));
  if (f[kCaptured] && !parse_u64(trim_white_space(*f[kCaptured]), meta.captured)) meta.captured = 0;
  return meta;
}

}  // namespace pellor
