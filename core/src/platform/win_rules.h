// Rules of Windows facilities kept as pure functions, so they are tested on every
// platform; the Windows platform layer applies them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellor::win {

// Splits a process command line into its words: blanks and tabs separate outside
// double quotes, double quotes group; 2n backslashes before a double quote give n
// backslashes and the quote groups, 2n+1 give n and a literal quote; inside quotes
// two double quotes in a row give one literal quote; other backslashes are literal.
std::vector<std::string> split_command_line(std::string_view line);

// The system errors that say a file or a path to it is not there: file not found,
// path not found, invalid drive, network path not found, network name not found.
bool is_not_found_code(int code);
// The same for the error of a call on one path: "path not found" is also what a
// name too long or otherwise unusable gives, so it counts only when the path's
// parent folder really is missing.
bool is_not_found_code(int code, bool parent_is_folder);

// Reparse points that are links: symbolic links, mount points (junctions) and WSL's
// links. Every other reparse point (deduplicated, tiered to the cloud, compressed by
// WOF, ...) is the file or folder it always was, its data supplied by the system.
// A reparse point always has a tag; one reported without (0: Wine lists its links
// so) is taken for a link.
inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003u;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000Cu;
inline constexpr std::uint32_t kReparseTagLxSymlink = 0xA000001Du;
bool is_link_reparse_tag(std::uint32_t tag);

// One rule of an access list, its account given as a SID string ("S-1-5-32-545")
// and by the name a warning uses for it.
struct AccessRule {
  bool allows = true;        // else a denying rule
  bool inherit_only = false; // only for what is made inside
  std::uint32_t rights = 0;
  std::string sid;
  std::string name;
};
// Whom beyond the system, the administrators and `own` (the owner, the account
// that asks) the allowing rules grant one of `rights`, each once, in the list's
// order, joined by ", " (each followed by `suffix`); "" for no one.
std::string others_granted(const std::vector<AccessRule>& rules, std::uint32_t rights,
                           const std::vector<std::string>& own, std::string_view suffix);

// What a stop handler does with a console control event: Ctrl-C and Ctrl-Break
// are noted and the program goes on; closing the window, logging off and shutting
// down end the process as soon as the handler returns, so the handler notes them
// and returns only once the program has finished what it was doing (or the
// system's time is up). Any other event is left to the next handler.
enum class ConsoleStop { Pass, Note, NoteAndWait };
ConsoleStop console_stop_action(std::uint32_t control_event);

// A Windows file time (100 ns units since 1601 UTC) as nanoseconds since 1970
// UTC; 0 for times before 1970.
std::uint64_t unix_nanos_from_file_time(std::uint64_t file_time);

// UTF-16 read from a console as UTF-8. A high surrogate that ends one read
// waits for its low half in the next; an unpaired surrogate becomes U+FFFD.
class ConsoleInputDecoder {
 public:
  std::string feed(std::u16string_view units);

 private:
  char16_t pending_ = 0;
};

// A console read that begins with Ctrl+Z (U+001A) is the end of the input,
// as it is for a byte read from a console.
bool is_console_end_of_input(std::u16string_view units);

// UTF-8 text as UTF-16 for a console; a byte that begins no valid sequence
// (a cut, overlong or surrogate form) shows as U+FFFD.
std::u16string console_output_text(std::string_view utf8);

}  // namespace pellor::win
