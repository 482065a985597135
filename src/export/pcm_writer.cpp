/*
 * Lays out a WAV or AIFF file and streams samples into it. The header and trailer are computed
 * first from the planned frame count, then blocks of floats are pulled from the source, quantised
 * and appended, and the temporary file is moved into place at the end. The sizes in the header are
 * not patched afterwards, so the source has to deliver exactly `output_frames` frames. Sample
 * width and byte order are chosen by the format and must agree between the header and the
 * converted blocks.
 */
#include "export/pcm_writer.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/numeric.h"
#include "export/file_names.h"
#include "export/output_file.h"
#include "export/pcm.h"

namespace zib {
namespace {

// A full stereo block is 32,768 floats, which become 65,536 bytes at 16 bits or 98,304 at 24.
constexpr std::size_t kBlockFrames = 16'384;
constexpr std::size_t kWriteBufferBytes = 1 << 20;
constexpr std::uint64_t kMaxField = 0xFFFF'FFFF;

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out, bool big_endian)
      : out_(out), big_(big_endian) {}
  // The array type admits only four-character literals; the terminating zero is part of the type
  // but is not written.
  void tag(const char (&four)[5]) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(four[i]));
  }
  void u16(std::uint32_t v) { put(v, 2); }
  void u32(std::uint64_t v) { put(v, 4); }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void bytes(std::span<const std::uint8_t> b) {
    for (std::uint8_t v : b) out_.push_back(v);
  }

 private:
  // Emits the low `n` bytes of `v` and drops higher bits, so sizes must be range-checked before
  // they get here. For 0x1234 and n = 2 the shifts are 8, 0 in big-endian (12 34) and 0, 8 in
  // little-endian (34 12).
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
      out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  std::vector<std::uint8_t>& out_;
  bool big_;
};

// Requires `rec.bpm` to hold a value, since it is dereferenced unchecked; `pcm_layout` calls this
// only for a positive bpm.
std::vector<std::uint8_t> acid_chunk(const Recording& rec) {
  std::optional<int> root;
  if (rec.key) {
    const std::string_view key = *rec.key;
    // Only the text before the first space is looked up as a note, so "A minor" looks up "A". A
    // key without a space leaves the root unset, which changes the flags below and leaves the note
    // at 60.
    if (const auto space = key.find(' '); space != std::string_view::npos) {
      root = note_pitch_class(key.substr(0, space));
    }
  }
  const double bpm = static_cast<double>(*rec.bpm);
  const double seconds = (rec.out_f - rec.in_f) * rec.duration;
  // The beat count covers the exported part only: 10 seconds at 120 bpm give 20. Very short clips
  // still count as one beat.
  const double beats = std::max(std::round(bpm * seconds / 60.0), 1.0);
  std::vector<std::uint8_t> out;
  ByteWriter w(out, false);
  w.tag("acid");
  // The payload size, excluding tag and size field: 4+2+2+4+4+2+2+4 = 24. It must change with the
  // fields written below.
  w.u32(24);
  w.u32(root ? 6 : 4);
  w.u16(static_cast<std::uint32_t>(60 + root.value_or(0)));
  w.u16(0x8000);
  w.f32(0.0f);
  w.u32(sat_cast<std::uint32_t>(beats));
  w.u16(4);
  w.u16(4);
  w.f32(static_cast<float>(bpm));
  return out;
}

template <std::size_t Width, bool BigEndian>
void convert_samples(std::span<const float> in, std::uint8_t* p) {
  for (float x : in) {
    // The signed sample becomes unsigned so that the shifts pick out its two's complement bytes:
    // -1 at 24 bits is written as FF FF FF.
    const std::uint32_t v = Width == 3 ? static_cast<std::uint32_t>(pcm24_sample(x))
                                       : static_cast<std::uint16_t>(pcm16_sample(x));
    for (std::size_t i = 0; i < Width; ++i) {
      const std::size_t shift = BigEndian ? 8 * (Width - 1 - i) : 8 * i;
      *p++ = static_cast<std::uint8_t>(v >> shift);
    }
  }
}

void convert_block(std::span<const float> in, int bits, bool big_endian,
                   std::vector<std::uint8_t>& out) {
  const std::size_t width = bits == 24 ? 3 : 2;
  out.resize(in.size() * width);
  if (width == 3) {
    big_endian ? convert_samples<3, true>(in, out.data())
               : convert_samples<3, false>(in, out.data());
  } else {
    convert_pcm16(in, big_endian, out.data());
  }
}

#if defined(__SSE2__)
// Four samples quantised as `pcm16_sample` does, with the same float steps:
// clamp, scale, truncate, then one up or down when the fraction is half or more.
__m128i quantise16(__m128 x) {
  // The mask is taken before clamping because `_mm_max_ps` returns its second operand for a NaN:
  // the lane would turn into -1 and end up as -32767 instead of silence.
  const __m128 ordered = _mm_cmpord_ps(x, x);  // NaN gives 0
  x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f));
  const __m128 v = _mm_mul_ps(x, _mm_set1_ps(32767.0f));
  // Truncation goes toward zero, so the fraction has the sign of the sample: 0.5 scales to
  // 16383.5, splits into 16383 and 0.5, and becomes 16384; -0.5 gives -16384.
  const __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
  const __m128 fraction = _mm_sub_ps(v, whole);
  const __m128 one = _mm_set1_ps(1.0f);
  __m128 r = _mm_add_ps(whole, _mm_and_ps(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f)), one));
  r = _mm_sub_ps(r, _mm_and_ps(_mm_cmple_ps(fraction, _mm_set1_ps(-0.5f)), one));
  return _mm_cvttps_epi32(_mm_and_ps(r, ordered));
}
#endif

}  // namespace

// `out` must have room for two bytes per sample; nothing here checks it.
void convert_pcm16(std::span<const float> in, bool big_endian, std::uint8_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= in.size(); i += 8) {
    // The values are already within +-32767, so the saturating pack only narrows them, keeping the
    // first four samples in the low half.
    __m128i packed = _mm_packs_epi32(quantise16(_mm_loadu_ps(in.data() + i)),
                                     quantise16(_mm_loadu_ps(in.data() + i + 4)));
    if (big_endian) packed = _mm_or_si128(_mm_slli_epi16(packed, 8), _mm_srli_epi16(packed, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), packed);
  }
#endif
  // Takes the last samples that do not fill a group of eight, or the whole input without SSE2.
  const auto rest = in.subspan(i);
  big_endian ? convert_samples<2, true>(rest, out + 2 * i)
             : convert_samples<2, false>(rest, out + 2 * i);
}

std::array<std::uint8_t, 10> aiff_rate_bytes(double rate) {
  std::array<std::uint8_t, 10> out{};
  // Written as a negation so that NaN is caught along with zero and negative rates; they give ten
  // zero bytes.
  if (!(rate > 0)) return out;
  const auto e = static_cast<std::int32_t>(std::floor(std::log2(rate)));
  const auto exponent = static_cast<std::uint16_t>(e + 16'383);
  // This format stores the leading 1 explicitly, so the mantissa lies in [2^63, 2^64). For 48,000,
  // e is 15, the exponent field 16,398 (40 0E), and 1.46484375 * 2^63 starts with BB 80.
  const auto mantissa = sat_cast<std::uint64_t>(rate / std::ldexp(1.0, e) * std::ldexp(1.0, 63));
  out[0] = static_cast<std::uint8_t>(exponent >> 8);
  out[1] = static_cast<std::uint8_t>(exponent);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(mantissa >> (56 - 8 * i));
  return out;
}

Result<PcmLayout> pcm_layout(const Recording& rec, const PcmFormat& format, std::uint64_t frames) {
  const std::uint64_t width = format.bits == 24 ? 3 : 2;
  const std::uint64_t data = frames * 2 * width;  // frames come from a mapped file: no overflow
  const bool wav = format.container == PcmContainer::Wav;
  PcmLayout layout;
  if (wav && rec.bpm && *rec.bpm > 0) layout.trailer = acid_chunk(rec);
  // The outer size excludes its own tag and size field: 44 - 8 = 36 for WAV, 54 - 8 = 46 for AIFF.
  // It exceeds the sample byte count and the frame count, so the one check below covers those
  // fields too. One second of 16-bit WAV at 48,000 has 192,000 data bytes and an outer size of
  // 192,036 plus the trailer.
  const std::uint64_t outer = wav ? 36 + data + layout.trailer.size() : data + 46;
  if (outer > kMaxField) {
    return fail(Error::invalid(wav ? "the clip is too long for a WAV file"
                                   : "the clip is too long for an AIFF file"));
  }
  const auto rate = static_cast<std::uint64_t>(std::clamp(format.rate, 0.0, 4'294'967'295.0));
  ByteWriter w(layout.header, !wav);
  if (wav) {
    w.tag("RIFF");
    w.u32(outer);
    w.tag("WAVE");
    w.tag("fmt ");
    w.u32(16);
    w.u16(1);
    w.u16(2);
    w.u32(rate);
    w.u32(rate * 2 * width);
    w.u16(static_cast<std::uint32_t>(2 * width));
    w.u16(static_cast<std::uint32_t>(format.bits));
    w.tag("data");
    w.u32(data);
  } else {
    w.tag("FORM");
    w.u32(outer);
    w.tag("AIFF");
    w.tag("COMM");
    w.u32(18);
    w.u16(2);
    w.u32(frames);
    w.u16(static_cast<std::uint32_t>(format.bits));
    w.bytes(aiff_rate_bytes(format.rate));
    w.tag("SSND");
    // The chunk size includes the two zero 32-bit fields that precede the samples.
    w.u32(data + 8);
    w.u32(0);
    w.u32(0);
  }
  return layout;
}

Result<void> write_pcm_file(const std::filesystem::path& final_path, const Recording& rec,
                            ExportSource& source, const PcmFormat& format) {
  auto layout = pcm_layout(rec, format, source.output_frames);
  if (!layout) return fail(layout.error());
  auto file = OutputFile::create(temporary_path(final_path, "partial"), kWriteBufferBytes);
  if (!file) return fail(file.error());
  // On this and later early returns the destructor of `file` deletes the temporary file.
  if (auto r = file->write(layout->header); !r) return r;

  const bool big_endian = format.container == PcmContainer::Aiff;
  std::vector<float> block(2 * kBlockFrames);
  std::vector<std::uint8_t> bytes;
  while (const std::size_t frames = next_export_block(source, block)) {
    convert_block(std::span(block).first(2 * frames), format.bits, big_endian, bytes);
    if (auto r = file->write(bytes); !r) return r;
  }
  if (auto r = file->write(layout->trailer); !r) return r;
  return file->commit(final_path);
}

}  // namespace zib
