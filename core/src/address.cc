/*
 * Cuts a text into address-like pieces one at a time without allocating. The tokenizer's
 * piece_start, scan_pos and finished carry the walk between calls, so next_address_token resumes
 * where it stopped, and extract_addresses calls it until it returns nothing, copying each slice.
 */
#include "address.h"

#include "text.h"

namespace pellor {
namespace {

bool is_ascii_separator(unsigned char c) {
  switch (c) {
    case '(': case ')': case ',': case ';': case '<': case '>':
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return true;
    default:
      return false;
  }
}

std::string_view trim_quotes_and_stops(std::string_view piece) {
  while (!piece.empty() && (piece.front() == '"' || piece.front() == '.')) piece.remove_prefix(1);
  while (!piece.empty() && (piece.back() == '"' || piece.back() == '.')) piece.remove_suffix(1);
  return piece;
}

bool looks_like_address(std::string_view piece) {
  return piece.size() >= 3 && piece.front() != '@' && piece.back() != '@' &&
         piece.find('@') != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> next_address_token(AddressTokenizer& t) {
  const std::string_view text = t.text;
  while (!t.finished) {
    std::string_view piece;
    bool cut = false;
    while (t.scan_pos < text.size()) {
      const size_t at = t.scan_pos;
      const auto c = static_cast<unsigned char>(text[at]);
      if (c < 0x80) {
        ++t.scan_pos;
        if (!is_ascii_separator(c)) continue;
      } else {
        // Invalid bytes come back as U+FFFD and never separate.
        if (!is_unicode_white_space(next_code_point(text, t.scan_pos))) continue;
      }
      // The piece stops at the separator's first byte and the next starts after it, so separators
      // belong to no piece; two separators in a row give an empty piece, which is rejected.
      piece = text.substr(t.piece_start, at - t.piece_start);
      t.piece_start = t.scan_pos;
      cut = true;
      break;
    }
    if (!cut) {
      piece = text.substr(t.piece_start);
      t.piece_start = text.size();
      t.finished = true;
    }
    piece = trim_quotes_and_stops(piece);
    // A rejected piece sends the loop on, so one call may pass over many pieces.
    if (looks_like_address(piece)) return piece;
  }
  return std::nullopt;
}

std::vector<std::string> extract_addresses(std::string_view text) {
  std::vector<std::string> out;
  AddressTokenizer tokenizer{text};
  while (auto token = next_address_token(tokenizer)) out.emplace_back(*token);
  return out;
}

}  // namespace pellor
