// Any bytes given to the label readers (an ID3 tag, RIFF and FORM chunks, MP4
// boxes, key texts and file names) give labels within their ranges, never a
// crash or a read outside the input.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "media/import_labels.h"

namespace {

void check_bpm(const std::optional<std::int64_t>& bpm, std::int64_t lo, std::int64_t hi) {
  if (bpm && (*bpm < lo || *bpm > hi)) std::abort();
}

void check_key(const std::optional<std::string>& key) {
  if (key && !key->ends_with(" minor") && !key->ends_with(" major")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const zib::MemorySource source(bytes);
  for (const char* extension : {"mp3", "wav", "aiff", "m4a"}) {
    const zib::TagLabels tags = zib::read_tag_labels(extension, source);
    check_bpm(tags.tag_bpm, zib::kMinLabelBpm, zib::kMaxLabelBpm);
    check_bpm(tags.acid_bpm, zib::kMinLabelBpm, zib::kMaxLabelBpm);
    check_key(tags.tag_key);
  }
  const zib::Id3Labels id3 = zib::read_id3_labels(bytes);
  check_bpm(id3.bpm, zib::kMinLabelBpm, zib::kMaxLabelBpm);
  check_key(id3.key);
  const zib::Id3Labels mp4 = zib::read_mp4_item_labels(bytes);
  check_bpm(mp4.bpm, zib::kMinLabelBpm, zib::kMaxLabelBpm);
  check_key(mp4.key);
  (void)zib::id3_text(bytes);
  check_key(zib::parse_key_text(bytes));

  const zib::Labels name = zib::labels_from_name(bytes);
  check_bpm(name.bpm, zib::kMinLabelBpm, zib::kMaxLabelBpm);
  check_bpm(name.bpm_guess, zib::kMinGuessBpm, zib::kMaxGuessBpm);
  check_key(name.key);
  if (name.key_either_mode && !name.key) std::abort();
  (void)zib::debug_labels(name);
  return 0;
}
