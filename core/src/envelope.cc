/*
 * Reads a queue file's envelope block incrementally. feed splits the bytes it gets into lines,
 * take gathers each line's pieces across calls, and end_line parses a finished line and reports
 * the blank line that closes the block. finish, called once after feeding, hands over the
 * envelope, and parse_envelope does both steps on a whole file.
 */
#include "envelope.h"

#include "address.h"
#include "text.h"

namespace pellor {

std::size_t EnvelopeParser::feed(std::string_view bytes) {
  if (done_) return 0;
  // Only a file that starts with an upper-case letter and a space has a block.
  for (std::size_t i = 0; offset_ + i < 2 && i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (offset_ + i == 0 ? (c < 'A' || c > 'Z') : c != ' ') {
      done_ = no_block_ = true;
      return 0;
    }
  }
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) {
      take(bytes.substr(pos));
      pos = bytes.size();
      break;
    }
    take(bytes.substr(pos, nl - pos));
    pos = nl + 1;
    if (end_line()) {
      done_ = true;
      break;
    }
  }
  offset_ += pos;
  if (done_) env_.body_offset = offset_;
  return pos;
}

void EnvelopeParser::take(std::string_view piece) {
  if (piece.empty()) return;
  if (line_len_ == 0) {
    line_first_ = piece[0];
    // The choice is made on the line's first byte; sender lines are kept only until a sender is
    // found.
    keep_line_ = line_first_ == 'R' || ((line_first_ == 'P' || line_first_ == 'S') && !env_.sender);
  }
  // The length is counted even when the line is not kept, so an ignored line is never taken for
  // blank.
  line_len_ += piece.size();
  if (keep_line_) line_.append(piece);
}

bool EnvelopeParser::end_line() {
  const bool blank = line_len_ == 0 || (line_len_ == 1 && line_first_ == '\r');
  if (!blank && keep_line_) {
    std::string_view raw = line_;
    if (raw.back() == '\r') raw.remove_suffix(1);
    // LF and CR are never part of an invalid sequence, so decoding line by
    // line gives what decoding the whole block would.
    const std::string text = decode_utf8_lossy(raw);
    AddressTokenizer tokenizer{text};
    if (line_first_ == 'R') {
      while (auto token = next_address_token(tokenizer))
        if (seen_.emplace(*token).second) env_.recipients.emplace_back(*token);
    } else if (auto first = next_address_token(tokenizer)) {
      env_.sender = std::string(*first);
    }
  }
  line_.clear();
  line_len_ = 0;
  keep_line_ = false;
  return blank;
}

Envelope EnvelopeParser::finish() && {
  if (!done_ || no_block_) return {};
  return std::move(env_);
}

Envelope parse_envelope(std::string_view bytes) {
  EnvelopeParser parser;
  parser.feed(bytes);
  return std::move(parser).finish();
}

}  // namespace pellor
