// Any bytes given to the settings reader give settings or an error; settings
// that were read are written and read back unchanged.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = zib::parse_settings(text);
  if (!settings) return 0;
  auto again = zib::parse_settings(zib::settings_json_text(*settings));
  if (!again) std::abort();
  // A window frame that is not finite is forgotten on writing; all else survives.
  zib::Settings expected = *settings;
  if (expected.main_frame) {
    for (double d : *expected.main_frame) {
      if (!std::isfinite(d)) expected.main_frame.reset();
      if (!expected.main_frame) break;
    }
  }
  if (*again != expected) std::abort();
  return 0;
}
