#include "envelope.h"

#include <unordered_set>

#include "address.h"
#include "text.h"

namespace pellor {
namespace {

std::size_t envelope_end(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[0] < 'A' || bytes[0] > 'Z' || bytes[1] != ' ') return 0;
  // A CR LF CR LF anywhere wins over an earlier LF LF: the queue files of
  // the server end the envelope with CR LF line ends.
  if (auto at = bytes.find("\r\n\r\n"); at != std::string_view::npos) return at + 4;
  if (auto at = bytes.find("\n\n"); at != std::string_view::npos) return at + 2;
  return 0;
}

}  // namespace

Envelope parse_envelope(std::string_view bytes) {
  Envelope env;
  env.body_offset = envelope_end(bytes);
  if (env.body_offset == 0) return env;
  const std::string text = decode_utf8_lossy(bytes.substr(0, env.body_offset));
  const std::string_view block = text;
  std::unordered_set<std::string_view> seen;  // slices of `text`
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + 1;
    if (end < block.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] == 'P' || line[0] == 'S') {
      if (env.sender) continue;
      AddressTokenizer tokenizer{line};
      if (auto first = next_address_token(tokenizer)) env.sender = std::string(*first);
    } else if (line[0] == 'R') {
      AddressTokenizer tokenizer{line};
      while (auto token = next_address_token(tokenizer))
        if (seen.insert(*token).second) env.recipients.emplace_back(*token);
    }
  }
  return env;
}

}  // namespace pellor
