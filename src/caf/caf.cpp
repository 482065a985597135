/*
 * Writes stereo float masters and reads them back, in place through a map when the layout allows
 * it and otherwise by decoding into memory. A writer is created, appended to and finished; its
 * buffer starts out holding the header, so bytes reach the file in order, and the size field is
 * filled in at the end or by the cut-back after a failed write. Both ways of reading rest on one
 * chunk walk, which collects the format and the data bounds before a sample is touched. Copying a
 * range joins the two sides, streaming frames of an opened master into a new writer.
 */
#include "caf/caf.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/numeric.h"
#include "platform/files.h"

namespace zib {

static_assert(std::endian::native == std::endian::little,
              "masters hold little-endian floats that are used in place");

namespace {

namespace fs = std::filesystem;

// Big-endian header fields.
std::uint64_t load_be(const std::byte* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | std::to_integer<std::uint64_t>(p[i]);
  return v;
}

void store_be(std::byte* p, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<std::byte>(v & 0xFF);
    v >>= 8;
  }
}

bool has_tag(const std::byte* p, std::string_view tag) {
  return std::memcmp(p, tag.data(), 4) == 0;
}

// The parts add up to kCafHeaderBytes: 8 bytes of file header, 12 + 32 for the description chunk,
// 12 for the data chunk's tag and size, and 4 for the edit count. Fields not set here stay zero
// from the initialisation.
std::array<std::byte, kCafHeaderBytes> make_header(double sample_rate) {
  std::array<std::byte, kCafHeaderBytes> h{};
  std::memcpy(&h[0], "caff", 4);
  store_be(&h[4], 1, 2);  // version; flags 0
  std::memcpy(&h[8], "desc", 4);
  store_be(&h[12], 32, 8);
  store_be(&h[20], std::bit_cast<std::uint64_t>(sample_rate), 8);
  std::memcpy(&h[28], "lpcm", 4);
  store_be(&h[32], 3, 4);  // float, little-endian
  store_be(&h[36], 8, 4);  // bytes per packet
  store_be(&h[40], 1, 4);  // frames per packet
  store_be(&h[44], 2, 4);  // channels
  store_be(&h[48], 32, 4);
  std::memcpy(&h[52], "data", 4);
  store_be(&h[56], ~std::uint64_t{0}, 8);  // -1: data runs to the end of the file
  return h;                                // edit count 0
}

// What a walk over the chunks found.
struct Layout {
  bool has_desc = false;
  double sample_rate = 0.0;
  bool lpcm = false;
  std::uint32_t flags = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits = 0;
  bool has_data = false;
  std::uint64_t data_start = 0;  // first sample byte (after the edit count)
  std::uint64_t data_end = 0;
  bool non_lpcm_desc = false;  // a desc of another format (the decoding walk stops there)
  bool overflow = false;       // a chunk size whose end does not fit 63 bits
};

enum class Walk { mapped, decoding };

// Starts behind the 8-byte file header and steps from chunk to chunk, each headed by a 4-byte tag
// and an 8-byte size. Other chunks are skipped, and a repeated desc or data chunk replaces the
// values of the earlier one. The result records what was found; the callers decide whether it is
// usable.
Layout walk_chunks(std::span<const std::byte> bytes, Walk mode) {
  Layout l;
  const std::uint64_t n = bytes.size();
  std::uint64_t at = 8;
  constexpr std::uint64_t limit = std::numeric_limits<std::int64_t>::max();
  while (at <= n && n - at >= 12) {
    const std::byte* h = bytes.data() + at;
    auto size = static_cast<std::int64_t>(load_be(h + 4, 8));
    std::uint64_t content = at + 12;
    std::uint64_t end;
    // A negative size, such as the -1 of an unfinished master, takes the chunk to the end of the
    // bytes, which also ends the walk.
    if (size < 0) {
      // Compared by subtraction, because adding first could pass the signed 64-bit range. The
      // mapped walk gives up here, while the decoding walk lets the chunk run to the end.
      end = n;
    } else if (static_cast<std::uint64_t>(size) > limit - content) {
      l.overflow = true;
      if (mode == Walk::mapped) return l;
      end = n;
    } else {
      // A size that reaches past the bytes is cut to what is there, so a truncated file still
      // yields the samples it holds.
      end = std::min(content + static_cast<std::uint64_t>(size), n);
    }
    std::uint64_t length = end > content ? end - content : 0;
    const std::byte* c = bytes.data() + content;
    // The last field read below ends at byte 32 of the content, so a shorter description is passed
    // over like an unknown chunk.
    if (has_tag(h, "desc") && length >= 32) {
      bool lpcm = has_tag(c + 8, "lpcm");
      if (!lpcm && mode == Walk::decoding) {
        l.non_lpcm_desc = true;
        return l;
      }
      l.has_desc = true;
      l.sample_rate = std::bit_cast<double>(load_be(c, 8));
      l.lpcm = lpcm;
      l.flags = static_cast<std::uint32_t>(load_be(c + 12, 4));
      l.channels = static_cast<std::uint32_t>(load_be(c + 24, 4));
      l.bits = static_cast<std::uint32_t>(load_be(c + 28, 4));
    } else if (has_tag(h, "data") && length >= 4) {
      l.has_data = true;
      l.data_start = content + 4;
      l.data_end = end;
    }
    at = std::max(end, content);
  }
  return l;
}

Error caf_error(const fs::path& path, std::string_view message) {
  return Error::invalid(path.string() + ": " + std::string(message));
}

// One sample of `width` bytes at p as a float.
template <bool little, bool is_float, int width>
float sample_at(const std::byte* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    int shift = little ? 8 * i : 8 * (width - 1 - i);
    v |= std::to_integer<std::uint64_t>(p[i]) << shift;
  }
  if constexpr (is_float) {
    if constexpr (width == 4) return std::bit_cast<float>(static_cast<std::uint32_t>(v));
    return static_cast<float>(std::bit_cast<double>(v));
  } else {
    constexpr int bits = width * 8;
    // The left shift puts the sample's top bit at bit 63, and the arithmetic shift back copies it
    // downwards: 24-bit 0xFFFFFF becomes -1, not 16777215.
    auto s = static_cast<std::int64_t>(v << (64 - bits)) >> (64 - bits);  // sign-extend
    // Divides by half the integer range: for 16 bits, -32768 gives -1.0 and 16384 gives 0.5.
    return static_cast<float>(static_cast<double>(s) / static_cast<double>(1ull << (bits - 1)));
  }
}

using SampleReader = float (*)(const std::byte*);

float silent_sample(const std::byte*) {
  return 0.0f;
}

// Chosen once per file, so the sample loop does not look at the format again. A width without a
// reader, such as 8-bit integers, gets silence instead of an error.
template <bool little>
SampleReader reader_for(bool is_float, std::uint64_t width) {
  if (is_float) {
    if (width == 4) return sample_at<little, true, 4>;
    if (width == 8) return sample_at<little, true, 8>;
    return silent_sample;
  }
  switch (width) {
    case 2:
      return sample_at<little, false, 2>;
    case 3:
      return sample_at<little, false, 3>;
    case 4:
      return sample_at<little, false, 4>;
    default:
      return silent_sample;
  }
}

}  // namespace

// NaN fails both comparisons and so counts as unusable.
bool usable_master_rate(double rate_hz) {
  return rate_hz >= min_master_rate_hz && rate_hz <= max_master_rate_hz;
}

CafWriter::~CafWriter() {
  if (file.is_open()) (void)flush_caf_writer(*this);
}

// No header byte is written here: it goes out with the first flush, so a full disk may only show
// up in a later call.
Result<CafWriter> create_caf_writer(const fs::path& path, double sample_rate) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from_errno(ec.value(), path.parent_path().string()));
  auto file = platform::File::create_new(path);
  if (!file) return fail(file.error());
  CafWriter w;
  w.file = std::move(*file);
  w.buffer.reserve(kCafBufferBytes);
  auto header = make_header(sample_rate);
  w.buffer.assign(header.begin(), header.end());
  return w;
}

Result<void> flush_caf_writer(CafWriter& w) {
  if (w.buffer.empty()) return {};
  auto written = w.file.write_all(w.buffer);
  // A failed write may have put part of the buffer on disk; the take writer cuts
  // the file back to whole frames from `frames`, so the buffer is dropped.
  w.buffer.clear();
  return written;
}

// The frame count moves only after the samples are buffered or written. Frames buffered by earlier
// calls are already counted when a flush fails, so the count can then exceed what is on disk;
// cut_back_caf_writer goes by the file's length for that reason.
Result<void> write_caf_frames(CafWriter& w, std::span<const float> samples) {
  assert(samples.size() % 2 == 0);
  auto bytes = std::as_bytes(samples);
  // With the 68 header bytes pending, 1015 frames (8120 bytes) still fit into the 8192, while 1016
  // frames would make 8196 and flush the header first.
  if (w.buffer.size() + bytes.size() > kCafBufferBytes) {
    if (auto ok = flush_caf_writer(w); !ok) return ok;
  }
  // A block this large skips the buffer. Order is kept because whatever was pending has just been
  // flushed by the test above.
  if (bytes.size() >= kCafBufferBytes) {
    if (auto ok = w.file.write_all(bytes); !ok) return ok;
  } else {
    w.buffer.insert(w.buffer.end(), bytes.begin(), bytes.end());
  }
  w.frames += samples.size() / 2;
  return {};
}

// Takes the writer over, so it is used up even on failure. The data goes out before its size is
// filled in: until then the -1 stands and readers take the data to the end of the file.
Result<std::uint64_t> finish_caf_writer(CafWriter&& writer) {
  CafWriter w = std::move(writer);
  auto finish = [&]() -> Result<void> {
    if (auto ok = flush_caf_writer(w); !ok) return ok;
    std::array<std::byte, 8> size{};
    // The chunk size includes the 4-byte edit count: 1000 frames give 8004.
    store_be(size.data(), w.frames * 8 + 4, 8);
    if (auto ok = w.file.write_at(w.size_field_offset, size); !ok) return ok;
    return w.file.sync();
  };
  auto done = finish();
  // Closes the file whether or not finishing worked; an error from finishing takes precedence over
  // one from closing.
  auto closed = w.file.close();
  if (!done) return fail(done.error());
  if (!closed) return fail(closed.error());
  return w.frames;
}

// Goes by the length on disk, since a failed write may have ended in the middle of a frame. On
// success the file is left open with its buffer empty.
Result<std::uint64_t> cut_back_caf_writer(CafWriter& w, const fs::path& path,
                                          std::uint64_t accepted_frames) {
  w.buffer.clear();  // what did not reach the disk stays off it
  auto length = w.file.size();
  if (!length) return fail(length.error());
  // The data chunk's own header (its size field and the edit count) ends 12
  // bytes after the size field begins.
  const std::uint64_t data_start = w.size_field_offset + 12;
  if (*length < data_start) {
    // Not even the header made it: a file that is no CAF would be left behind.
    (void)w.file.close();
    std::error_code ec;
    fs::remove(path, ec);
    return 0;
  }
  // A file of 1000 bytes holds 932 data bytes, which is 116 whole frames; it is cut to 996 bytes
  // and its size field becomes 932.
  const std::uint64_t kept_frames = std::min((*length - data_start) / 8, accepted_frames);
  if (auto t = w.file.truncate(data_start + kept_frames * 8); !t) return fail(t.error());
  std::array<std::byte, 8> size{};
  store_be(size.data(), kept_frames * 8 + 4, 8);
  if (auto ok = w.file.write_at(w.size_field_offset, size); !ok) return fail(ok.error());
  if (auto ok = w.file.sync(); !ok) return fail(ok.error());
  return kept_frames;
}

std::span<const float> MasterAudio::samples() const {
  if (const auto* m = std::get_if<Mapped>(&data_)) {
    // The map is page-aligned and the offset a multiple of 4.
    return {reinterpret_cast<const float*>(m->map.bytes().data() + m->offset), m->count};
  }
  return std::get<std::vector<float>>(data_);
}

void MasterAudio::release_frames(std::uint64_t first, std::uint64_t count) const {
  const auto* m = std::get_if<Mapped>(&data_);
  if (m == nullptr) return;
  constexpr std::uint64_t frame_bytes = 2 * sizeof(float);
  std::uint64_t frames_mapped = m->count / 2;
  // Also keeps the subtraction below from wrapping around.
  if (first >= frames_mapped) return;
  count = std::min(count, frames_mapped - first);
  m->map.release(m->offset + static_cast<std::size_t>(first * frame_bytes),
                 static_cast<std::size_t>(count * frame_bytes));
}

// Maps a file only if its samples can be used as they lie. A failed map or any other layout goes
// to read_caf_file, which either decodes it or supplies the error the caller sees.
Result<MasterAudio> open_master_mapped(const fs::path& path) {
  auto map = platform::MappedFile::map_read_only(path);
  if (map && map->bytes().size() >= 20 && has_tag(map->bytes().data(), "caff")) {
    Layout l = walk_chunks(map->bytes(), Walk::mapped);
    // Flag bit 0 means float and bit 1 little-endian; both are needed, as is a data start at which
    // floats are aligned.
    bool usable = !l.overflow && l.has_desc && l.has_data && l.lpcm && (l.flags & 3) == 3 &&
                  usable_master_rate(l.sample_rate) && l.bits == 32 && l.channels == 2 &&
                  l.data_start % 4 == 0;
    if (usable) {
      MasterAudio audio;
      std::uint64_t count = l.data_end > l.data_start ? (l.data_end - l.data_start) / 4 : 0;
      // Clearing the lowest bit drops a left sample without its right one: 25 floats become 24.
      audio.data_ = MasterAudio::Mapped{std::move(*map), static_cast<std::size_t>(l.data_start),
                                        static_cast<std::size_t>(count & ~std::uint64_t{1})};
      audio.sample_rate_ = l.sample_rate;
      return audio;
    }
  }
  auto decoded = read_caf_file(path);
  if (!decoded) return fail(decoded.error());
  MasterAudio audio;
  audio.data_ = std::move(decoded->samples);
  audio.sample_rate_ = decoded->sample_rate;
  return audio;
}

Result<DecodedAudio> read_caf_file(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(bytes.error());
  return decode_caf(std::as_bytes(std::span(*bytes)), path);
}

namespace {

// The layout of CAF bytes the decoder can use, or why not.
Result<Layout> decodable_layout(std::span<const std::byte> bytes, const fs::path& path) {
  if (bytes.size() < 8 || !has_tag(bytes.data(), "caff")) return fail(caf_error(path, "not a CAF"));
  if (bytes.size() < 20) return fail(caf_error(path, "no audio"));
  Layout l = walk_chunks(bytes, Walk::decoding);
  if (l.non_lpcm_desc) return fail(caf_error(path, "not linear PCM"));
  if (!l.has_data) return fail(caf_error(path, "no audio"));
  // Written as a negated comparison so that a NaN rate is caught too.
  if (l.channels == 0 || !(l.sample_rate > 0)) return fail(caf_error(path, "no format"));
  if (!usable_master_rate(l.sample_rate)) {
    return fail(caf_error(path, fmt::format("unusable sample rate ({} Hz)", l.sample_rate)));
  }
  // Fewer than 8 bits per sample give a width of 0, which would make decode_caf divide by a zero
  // frame size.
  if (std::uint64_t{l.bits / 8} * l.channels == 0) return fail(caf_error(path, "bad format"));
  return l;
}

}  // namespace

Result<void> check_master_readable(const fs::path& path) {
  auto map = platform::MappedFile::map_read_only(path);
  if (!map) return fail(map.error());
  auto layout = decodable_layout(map->bytes(), path);
  if (!layout) return fail(layout.error());
  return {};
}

// Turns each whole frame into a left and a right float; bytes of an incomplete last frame are
// ignored. Of more than two channels the first two are kept.
Result<DecodedAudio> decode_caf(std::span<const std::byte> bytes, const fs::path& path) {
  auto layout = decodable_layout(bytes, path);
  if (!layout) return fail(layout.error());
  const Layout& l = *layout;
  const std::uint64_t width = l.bits / 8;
  const std::uint64_t frame_bytes = width * l.channels;  // at most 2^61, not 0

  const std::uint64_t data_bytes = l.data_end > l.data_start ? l.data_end - l.data_start : 0;
  const std::uint64_t frames = data_bytes / frame_bytes;
  const bool is_float = l.flags & 1, little = l.flags & 2;
  SampleReader read =
      little ? reader_for<true>(is_float, width) : reader_for<false>(is_float, width);
  const std::uint64_t right_offset = l.channels >= 2 ? width : 0;  // mono: both sides

  DecodedAudio out;
  out.sample_rate = l.sample_rate;
  out.samples.resize(frames * 2);
  const std::byte* frame = bytes.data() + l.data_start;
  for (std::uint64_t f = 0; f < frames; ++f, frame += frame_bytes) {
    out.samples[2 * f] = read(frame);
    out.samples[2 * f + 1] = read(frame + right_offset);
  }
  return out;
}

// At 48,000 Hz, 1.5 s to 2.0 s means frames 72,000 to 96,000; a source of 90,000 frames limits
// that to 18,000 copied frames.
Result<std::uint64_t> write_caf_range(const fs::path& source, double start_seconds,
                                      double end_seconds, const fs::path& destination) {
  // The source is mapped where it can be: a long take is not copied into memory.
  // Masters are never changed in place, so the map stays valid.
  auto audio = open_master_mapped(source);
  if (!audio) return fail(audio.error());
  const double rate = audio->sample_rate();
  auto writer = create_caf_writer(destination, rate);
  if (!writer) return fail(writer.error());
  const std::uint64_t total = audio->frames();
  // The saturating conversion turns a negative or NaN time into frame 0 and a huge one into the
  // largest integer, which the limits below bring back to the source's length.
  std::uint64_t s = sat_round<std::uint64_t>(start_seconds * rate);
  std::uint64_t e = sat_round<std::uint64_t>(end_seconds * rate);
  std::uint64_t first = std::min(s, total);
  // Never below first, so a reversed range, or one starting past the end, has length 0 and the
  // unsigned subtraction below cannot wrap.
  std::uint64_t last = std::max(first, std::min(e, total));
  auto span = audio->samples().subspan(first * 2, (last - first) * 2);
  if (auto ok = write_caf_frames(*writer, span); !ok) return fail(ok.error());
  return finish_caf_writer(std::move(*writer));
}

}  // namespace zib
