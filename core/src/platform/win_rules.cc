#include "platform/win_rules.h"

namespace pellor::win {

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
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

bool is_not_found_code(int code) { return code == 2 || code == 3 || code == 15 || code == 53 || code == 67; }

bool is_not_found_code(int code, bool parent_is_folder) {
  constexpr int kPathNotFound = 3;
  if (code == kPathNotFound) return !parent_is_folder;
  return is_not_found_code(code);
}

std::uint64_t unix_nanos_from_file_time(std::uint64_t file_time) {
  // 1601-01-01 to 1970-01-01 in 100 ns units.
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
  if (file_time < kUnixEpoch) return 0;
  return (file_time - kUnixEpoch) * 100ull;
}

}  // namespace pellor::win
