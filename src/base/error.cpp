/*
 * Builds Error values from errno codes, taking kind and description from the same code, and puts
 * context in front of an existing text while kind and code stay as they were.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace zib {

namespace {
ErrorKind kind_of(int code) {
  switch (code) {
    case ENOENT:
      return ErrorKind::not_found;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::storage_full;
    default:
      return ErrorKind::other;
  }
}
}  // namespace

Error Error::from_errno(int code) {
  return {kind_of(code), code, std::strerror(code)};
}

Error Error::from_errno(int code, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += std::strerror(code);
  return {kind_of(code), code, std::move(text)};
}

// Repeated calls put the outermost context first: "a: b: text".
Error Error::within(std::string_view context) const {
  std::string prefixed(context);
  prefixed += ": ";
  prefixed += text;
  return {kind, code, std::move(prefixed)};
}

}  // namespace zib
