// The one error type of the system and the result aliases built on it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pellor {

enum class ErrorKind {
  NotFound,       // a file, folder or record that is not there
  AlreadyExists,  // an exclusive create met an existing file
  PermissionDenied,  // the system refused the caller this access
  InvalidInput,   // the caller's argument is unusable
  InvalidData,    // stored or received bytes do not have the expected form
  TimedOut,
  Other,
};

// `text` is the complete description shown after "…: " in messages; for an
// operating-system error it is the system's message, a blank and "(os error N)".
struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  int os_code = 0;

  bool is_not_found() const { return kind == ErrorKind::NotFound; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error{kind, std::move(text), 0});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Same error with context in front of the text: "open x: " + "No such file…".
// A text that already begins with the context keeps it once: a refusal that
// names its path is not named twice by a caller that names it too.
inline Error with_context(Error e, std::string_view context) {
  if (!std::string_view(e.text).starts_with(context)) e.text = std::string(context) + e.text;
  return e;
}

// The error with "<path>: " in front (once: see with_context).
inline Error with_path(Error e, std::string_view path) {
  return with_context(std::move(e), std::string(path) + ": ");
}

}  // namespace pellor

// PELLOR_TRY(var, expr): evaluates expr (a Result); on error returns it from
// the enclosing function, else moves the value into a new variable `var`.
#define PELLOR_CONCAT_INNER(a, b) a##b
#define PELLOR_CONCAT(a, b) PELLOR_CONCAT_INNER(a, b)
#define PELLOR_TRY(var, expr)                                        \
  auto PELLOR_CONCAT(pellor_try_, __LINE__) = (expr);                \
  if (!PELLOR_CONCAT(pellor_try_, __LINE__))                         \
    return ::std::unexpected(std::move(PELLOR_CONCAT(pellor_try_, __LINE__)).error()); \
  auto var = std::move(*PELLOR_CONCAT(pellor_try_, __LINE__))
