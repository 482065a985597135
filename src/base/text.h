// Small text helpers every layer uses.
#pragma once

#include <string>
#include <string_view>

namespace zib {

// `s` with every occurrence of `from` (not empty), left to right and not
// overlapping, replaced by `to`.
inline std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, at)) {
    out.append(s, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(s, at);
  return out;
}

}  // namespace zib
