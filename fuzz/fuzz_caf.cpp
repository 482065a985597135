// Any bytes given to the CAF decoder give stereo samples or one of its errors,
// never a crash or a read outside the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "caf/caf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  auto decoded = zib::decode_caf(bytes, "fuzz.caf");
  if (decoded && decoded->samples.size() % 2 != 0) std::abort();
  return 0;
}
