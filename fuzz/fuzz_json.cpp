// Any byte string given to the JSON reader gives a value or an error, never a
// crash; a value read back from its own compact text is the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = zib::json::parse(text);
  if (!value) return 0;
  std::string compact = zib::json::to_compact(*value);
  auto again = zib::json::parse(compact);
  if (!again || zib::json::to_compact(*again) != compact) std::abort();
  (void)zib::json::to_pretty(*value);
  return 0;
}
