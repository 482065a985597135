/*
 * Walks a buffer one field at a time: next() reads a key, then the payload its low three bits
 * select, and moves pos_ past both. Callers test done() first, because next() at the end reports a
 * truncated varint.
 */
#include "nn/wire.h"

#include <cstring>

namespace zib::nn {

Result<std::uint64_t> WireReader::varint() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) return fail(Error::invalid("truncated varint"));
    auto b = static_cast<std::uint8_t>(data_[pos_++]);
    // Low groups come first: bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300.
    v |= std::uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return fail(Error::invalid("varint longer than 10 bytes"));
}

Result<WireField> WireReader::next() {
  auto key = varint();
  if (!key) return fail(key.error());
  WireField f;
  f.number = static_cast<std::uint32_t>(*key >> 3);
  // The range is tested on the full key, since f.number has already been cut to 32 bits.
  if (f.number == 0 || (*key >> 3) > 0x1fffffff) return fail(Error::invalid("bad field number"));
  switch (*key & 7) {
    case 0: {
      f.type = WireType::varint;
      auto v = varint();
      if (!v) return fail(v.error());
      f.value = *v;
      return f;
    }
    case 1:
    case 5: {
      std::size_t width = (*key & 7) == 1 ? 8 : 4;
      f.type = width == 8 ? WireType::fixed64 : WireType::fixed32;
      if (data_.size() - pos_ < width) return fail(Error::invalid("truncated fixed field"));
      std::uint64_t v = 0;
      std::memcpy(&v, data_.data() + pos_, width);  // little-endian host
      pos_ += width;
      f.value = v;
      return f;
    }
    case 2: {
      f.type = WireType::bytes;
      auto n = varint();
      if (!n) return fail(n.error());
      // Comparing with the bytes left avoids pos_ + *n, which could wrap for a huge length.
      if (*n > data_.size() - pos_) return fail(Error::invalid("field length past the end"));
      f.bytes = data_.substr(pos_, static_cast<std::size_t>(*n));
      pos_ += static_cast<std::size_t>(*n);
      return f;
    }
    default:
      return fail(Error::invalid("unsupported wire type"));
  }
}

}  // namespace zib::nn
