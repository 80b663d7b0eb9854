/*
 * Holds Windows rules as plain functions over numbers and text, making no system calls: splitting
 * a command line into words, naming the accounts that access rules grant rights to, sorting
 * console control events, reparse tags and not-found codes, converting file times, and turning
 * console UTF-16 into UTF-8 and back. ConsoleInputDecoder keeps a high surrogate in pending_
 * between feed calls, so one decoder must see a console's reads in order.
 */
#include "platform/win_rules.h"

#include <algorithm>
#include <iterator>

#include "platform/utf8.h"

namespace pellor::win {

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // Outside quotes a blank or tab ends a word; a lone "" still makes an empty word, since it set
    // in_word.
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        // Backslashes escape only before a quote: three then a quote give one backslash and a
        // literal quote, two give one backslash and a grouping quote; two before a letter stay
        // two.
        word.append(n / 2, '\\');
        if (n % 2 == 1) {
          word.push_back('"');
          ++i;
        }
        // An even count leaves the quote to the next round, where it groups.
      } else {
        word.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes a doubled quote is one literal quote and quoting goes on: "a""b" gives a"b.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        word.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    word.push_back(c);
    ++i;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string others_granted(const std::vector<AccessRule>& rules, std::uint32_t rights,
                           const std::vector<std::string>& own, std::string_view suffix) {
  // SYSTEM, the administrators, and "the owner" both as an account and as OWNER RIGHTS.
  constexpr std::string_view kTrusted[] = {"S-1-5-18", "S-1-5-32-544", "S-1-3-4"};
  std::vector<std::string_view> named;
  std::string who;
  for (const AccessRule& r : rules) {
    // Deny rules, inherit-only rules and rules without any of the asked rights grant nothing here.
    if (!r.allows || r.inherit_only || (r.rights & rights) == 0) continue;
    if (std::find(own.begin(), own.end(), r.sid) != own.end()) continue;
    if (std::find(std::begin(kTrusted), std::end(kTrusted), r.sid) != std::end(kTrusted)) continue;
    // An account with several rules is named once: two accounts give "X<suffix>, Y<suffix>", and
    // none gives "".
    if (std::find(named.begin(), named.end(), r.sid) != named.end()) continue;
    named.push_back(r.sid);
    if (!who.empty()) who += ", ";
    who += r.name;
    who += suffix;
  }
  return who;
}

ConsoleStop console_stop_action(std::uint32_t control_event) {
  // CTRL_C_EVENT, CTRL_BREAK_EVENT; CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT.
  switch (control_event) {
    case 0:
    case 1:
      return ConsoleStop::Note;
    case 2:
    case 5:
    case 6:
      return ConsoleStop::NoteAndWait;
    default:
      return ConsoleStop::Pass;
  }
}

bool is_link_reparse_tag(std::uint32_t tag) {
  return tag == 0 || tag == kReparseTagSymlink || tag == kReparseTagMountPoint || tag == kReparseTagLxSymlink;
}

bool is_not_found_code(int code) { return code == 2 || code == 3 || code == 15 || code == 53 || code == 67; }

bool is_not_found_code(int code, bool parent_is_folder) {
  constexpr int kPathNotFound = 3;
  // "Path not found" counts as not found only when the parent is not a folder; other codes go to
  // the one-argument list.
  if (code == kPathNotFound) return !parent_is_folder;
  return is_not_found_code(code);
}

std::uint64_t unix_nanos_from_file_time(std::uint64_t file_time) {
  // 1601-01-01 to 1970-01-01 in 100 ns units.
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
  // Times before 1970 give 0; kUnixEpoch + 10 gives 1000 ns.
  if (file_time < kUnixEpoch) return 0;
  return (file_time - kUnixEpoch) * 100ull;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string ConsoleInputDecoder::feed(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    // A high surrogate waits in pending_, even across calls: feed of D83D gives "" and a later
    // feed of DE00 gives the four bytes of U+1F600.
    if (pending_ != 0) {
      const char16_t high = pending_;
      pending_ = 0;
      if (is_low(u)) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00));
        continue;
      }
      // A high unit followed by anything but a low one gives U+FFFD, and the current unit is then
      // decoded on its own.
      append_utf8(out, kReplacement);
    }
    if (is_high(u)) pending_ = u;
    else append_utf8(out, is_low(u) ? kReplacement : static_cast<char32_t>(u));
  }
  return out;
}

// Only the first unit decides, and an empty read is not end of input.
bool is_console_end_of_input(std::u16string_view units) { return !units.empty() && units[0] == u'\x1A'; }

std::u16string console_output_text(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // Continuation bytes, 0xC0, 0xC1 and leads from 0xF5 up get length 0, which shuts out overlong
    // two-byte forms.
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    size_t k = 1;
    // Stops at the first byte that is not a continuation or at the end of the text, leaving k at
    // the count of bytes taken.
    for (; len > 1 && k < len && i + k < utf8.size(); ++k) {
      const auto t = static_cast<unsigned char>(utf8[i + k]);
      if ((t & 0xC0) != 0x80) break;
      c = (c << 6) | (t & 0x3F);
    }
    const bool whole = len > 0 && k == len;
    // Overlong three- and four-byte forms, surrogates and values above U+10FFFF are refused.
    const bool valid = whole && !(len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) &&
                       !(len == 4 && (c < 0x10000 || c > 0x10FFFF));
    // E2 82 at the end gives k of 2, one U+FFFD and a step of 2; E2 followed by "(" gives one
    // U+FFFD and a step of 1, so the "(" is kept.
    if (!valid) {
      out.push_back(static_cast<char16_t>(kReplacement));
      // A broken sequence gives one replacement for its lead and the
      // continuation bytes that belonged to it.
      i += len == 0 ? 1 : k;
      continue;
    }
    if (c >= 0x10000) {
      // U+1F600 becomes D83D DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return out;
}

}  // namespace pellor::win
