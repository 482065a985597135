// A reader of the protocol-buffer wire format, enough for ONNX model files: varints,
// fixed 32/64-bit fields and length-delimited fields (strings, messages, packed arrays).
// It never reads past its buffer; every malformed byte sequence becomes an error.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zib::nn {

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

struct WireField {
  std::uint32_t number = 0;
  WireType type = WireType::varint;
  std::uint64_t value = 0;  // varint, fixed32 or fixed64
  std::string_view bytes;   // length-delimited payload
};

class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  // The next field, or an error when the bytes are truncated or use a wire type
  // ONNX never writes (groups).
  Result<WireField> next();

 private:
  Result<std::uint64_t> varint();
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Decodes a packed run of varints (or of little-endian fixed values of `width` bytes)
// into `out`, calling `out(value)` per element.
template <class Sink>
Result<void> for_each_packed_varint(std::string_view bytes, Sink&& out) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint64_t v = 0;
    int shift = 0;
    while (true) {
      if (pos >= bytes.size() || shift > 63) return fail(Error::invalid("truncated packed varint"));
      auto b = static_cast<std::uint8_t>(bytes[pos++]);
      v |= std::uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    out(v);
  }
  return {};
}

}  // namespace zib::nn
