// The chord models' input features of one clip, computed by the program's own analysis
// code so that training sees exactly what the analysis sees at run time: interleaved
// stereo 32-bit floats are mixed to mono, resampled to 22,050 Hz and turned into the
// semitone spectrogram (84 rows x T frames, row-major, 32-bit floats).
//
//   train_features IN.f32 RATE OUT.f32
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/resample.h"
#include "analysis/spectrum.h"

namespace {

bool read_floats(const char* path, std::vector<float>& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  float block[4096];
  std::size_t got;
  while ((got = std::fread(block, sizeof(float), 4096, f)) > 0)
    out.insert(out.end(), block, block + got);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool write_floats(const char* path, const std::vector<float>& values) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(values.data(), sizeof(float), values.size(), f) == values.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: train_features IN.f32 RATE OUT.f32\n");
    return 2;
  }
  std::string_view rate_text = argv[2];
  double rate = 0;
  auto [end, ec] = std::from_chars(rate_text.data(), rate_text.data() + rate_text.size(), rate);
  if (ec != std::errc() || end != rate_text.data() + rate_text.size() || !(rate >= 1.0)) {
    std::fprintf(stderr, "train_features: not a sample rate: %s\n", argv[2]);
    return 2;
  }
  std::vector<float> stereo;
  if (!read_floats(argv[1], stereo)) {
    std::fprintf(stderr, "train_features: cannot read %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  auto mono = zib::mono_window(stereo, rate, 0.0, 1.0, 1e12);
  auto spectrogram = zib::semitone_spectrogram(zib::resample_to_22050(mono.samples, rate));
  if (!write_floats(argv[3], spectrogram.values)) {
    std::fprintf(stderr, "train_features: cannot write %s: %s\n", argv[3], std::strerror(errno));
    return 1;
  }
  return 0;
}
