// Errors as values: every failure that ends up in front of the user or in the log
// carries its printable text, a coarse kind the callers branch on, and the errno.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zib {

enum class ErrorKind {
  other,
  not_found,
  invalid_data,
  storage_full,  // ENOSPC or EDQUOT: the take writer and imports treat it specially
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  int code = 0;  // errno when the failure came from the system, else 0
  std::string text;

  static Error invalid(std::string text) { return {ErrorKind::invalid_data, 0, std::move(text)}; }
  static Error other(std::string text) { return {ErrorKind::other, 0, std::move(text)}; }
  // The error of a failed system call: the kind follows the errno, the text is
  // the system's description.
  static Error from_errno(int code);
  // Same, with the description prefixed by what was being done ("<context>: <description>").
  static Error from_errno(int code, std::string_view context);

  // The same failure (kind and errno kept) with its text prefixed by what was being
  // done ("<context>: <text>").
  Error within(std::string_view context) const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace zib
