// Uncompressed stereo exports: RIFF/WAVE (little-endian, with an "acid" chunk
// after the samples that gives music programs the tempo, beat count, 4/4 meter
// and root note) and AIFF (big-endian, no tempo), at 16 or 24 bits. The sizes
// are computed up front from the planned frame count; a render whose sizes would
// not fit the formats' 32-bit fields fails before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "export/export_source.h"
#include "model/recording.h"

namespace zib {

enum class PcmContainer { Wav, Aiff };

struct PcmFormat {
  PcmContainer container = PcmContainer::Wav;
  double rate = 48'000.0;
  int bits = 16;  // 16 or 24
};

// The bytes before the samples (WAV 44, AIFF 54) and, for a WAV of a clip with
// a positive bpm, the acid chunk that follows them; an error when the file
// would pass 4 GiB.
struct PcmLayout {
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> trailer;
};
Result<PcmLayout> pcm_layout(const Recording& rec, const PcmFormat& format, std::uint64_t frames);

// The AIFF sample-rate field: an 80-bit IEEE extended float, big-endian.
std::array<std::uint8_t, 10> aiff_rate_bytes(double rate);

// Samples as 16-bit PCM bytes, two per sample in the container's byte order:
// the same values as `pcm16_sample`, eight samples at a time where the
// processor allows.
void convert_pcm16(std::span<const float> in, bool big_endian, std::uint8_t* out);

// Writes the whole file through "<stem>.partial" and moves it to `final_path`.
Result<void> write_pcm_file(const std::filesystem::path& final_path, const Recording& rec,
                            ExportSource& source, const PcmFormat& format);

}  // namespace zib
