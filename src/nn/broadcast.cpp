/*
 * Aligns shapes at their last dimension, so missing leading ones count as 1, and derives strides
 * that repeat stretched dimensions.
 */
#include "nn/broadcast.h"

#include <algorithm>

namespace zib::nn {

std::optional<Shape> broadcast_shape(const std::vector<const Shape*>& shapes) {
  std::size_t r = 0;
  for (auto* s : shapes) r = std::max(r, s->size());
  Shape out(r, 1);
  for (auto* s : shapes) {
    std::size_t off = r - s->size();
    for (std::size_t i = 0; i < s->size(); ++i) {
      std::int64_t d = (*s)[i];
      std::int64_t& o = out[off + i];
      if (d == o || d == 1) continue;
      // A zero length also replaces 1: {1} with {0} gives {0}.
      if (o == 1) {
        o = d;
        continue;
      }
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::int64_t> broadcast_strides(const Shape& in, const Shape& out) {
  std::vector<std::int64_t> st(out.size(), 0);
  std::int64_t s = 1;
  // Needs in.size() <= out.size(), as the unsigned difference would wrap.
  std::size_t off = out.size() - in.size();
  for (std::size_t i = in.size(); i-- > 0;) {
    // {3, 1, 5} in {2, 3, 4, 5} gives {0, 5, 0, 1}.
    st[off + i] = in[i] == 1 ? 0 : s;
    s *= in[i];
  }
  return st;
}

}  // namespace zib::nn
