// Any bytes given to the MP4 box walk and the tempo rewrite give a listing, a
// rewritten file or "layout not followed", never a crash or a read outside the
// input; a rewrite always lists again and grows the file by at most one udta
// (a replaced item of odd size may shrink it).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/mp4_tempo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)zib::list_mp4_boxes(bytes, 0, bytes.size());
  const auto out = zib::with_m4a_tempo(bytes, 120);
  if (out) {
    if (out->size() > bytes.size() + 87) std::abort();
    if (!zib::list_mp4_boxes(*out, 0, out->size())) std::abort();
  }
  return 0;
}
