// Master audio files: Core Audio Format files of interleaved stereo 32-bit float
// samples (little-endian) behind a 68-byte big-endian header.
//
//   CafWriter           streams frames into a new master; the data size stays -1
//                       ("runs to the end of the file") until finish_caf_writer,
//                       so a take whose writer died stays readable
//   open_master_mapped  maps a master without copying; other layouts are decoded
//   read_caf_file       decodes any linear-PCM CAF (16/24/32-bit integers, 32/64-bit
//                       floats, either byte order, mono or more channels) to stereo f32
//   write_caf_range     copies a span of seconds of one master into a new one
//
// Errors keep the system's error code (a full disk is ErrorKind::storage_full);
// a file the readers cannot use gives "<path>: not a CAF", "no audio", "not
// linear PCM", "no format", "bad format" or "unusable sample rate (<rate> Hz)"
// of the invalid-data kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/file_io.h"

namespace zib {

inline constexpr std::size_t kCafHeaderBytes = 68;
inline constexpr std::uint64_t kCafSizeFieldOffset = 56;
inline constexpr std::size_t kCafBufferBytes = 8192;

// The sample rates a master may have. A damaged header can carry any rate; one
// far outside audio rates makes every frame count and buffer size derived from
// it meaningless (or too large to allocate), so readers refuse it.
inline constexpr double min_master_rate_hz = 1'000.0;
inline constexpr double max_master_rate_hz = 1'000'000.0;
bool usable_master_rate(double rate_hz);

// A master being written; one thread at a time.
struct CafWriter {
  platform::File file;
  std::vector<std::byte> buffer;  // pending bytes, at most kCafBufferBytes
  std::uint64_t size_field_offset = kCafSizeFieldOffset;
  std::uint64_t frames = 0;  // frames accepted so far (buffered or written)

  CafWriter() = default;
  CafWriter(CafWriter&&) = default;
  CafWriter& operator=(CafWriter&&) = default;
  // A writer dropped without finishing flushes its buffer (errors ignored) and
  // leaves the size at -1: readers then take the data to the end of the file.
  ~CafWriter();
};

// Creates the parent folders and a new file (never an existing one: a finished
// master may be mapped by a reader). The header waits in the buffer.
Result<CafWriter> create_caf_writer(const std::filesystem::path& path, double sample_rate);
// Appends interleaved stereo samples (an even count). The frame count is
// unchanged on an error.
Result<void> write_caf_frames(CafWriter& writer, std::span<const float> samples);
// Writes the buffer to the file.
Result<void> flush_caf_writer(CafWriter& writer);
// Flushes, writes the data size, syncs and closes; the frame count.
Result<std::uint64_t> finish_caf_writer(CafWriter&& writer);
// After a failed write: drops the buffer and cuts the file at `path` back to the
// whole frames that reached the disk (at most `accepted_frames`), with the data
// size to match, synced; the frames kept. A file without even its header is
// removed (0 frames).
Result<std::uint64_t> cut_back_caf_writer(CafWriter& writer, const std::filesystem::path& path,
                                          std::uint64_t accepted_frames);

// Decoded interleaved stereo samples with their rate.
struct DecodedAudio {
  std::vector<float> samples;
  double sample_rate = 0.0;
};

// An opened master: a read-only map of the file or decoded samples. Either way
// one contiguous run of interleaved stereo floats.
class MasterAudio {
 public:
  std::span<const float> samples() const;
  std::uint64_t frames() const { return samples().size() / 2; }
  double sample_rate() const { return sample_rate_; }
  bool is_mapped() const { return std::holds_alternative<Mapped>(data_); }
  // Seconds of audio.
  double seconds() const { return static_cast<double>(frames()) / sample_rate_; }
  // After a walk past them: a mapped master's pages of these frames go back to
  // the system (they are read again when touched); decoded samples stay.
  void release_frames(std::uint64_t first, std::uint64_t count) const;

 private:
  friend Result<MasterAudio> open_master_mapped(const std::filesystem::path& path);
  struct Mapped {
    platform::MappedFile map;
    std::size_t offset = 0;  // byte offset of the first sample
    std::size_t count = 0;   // samples, even
  };
  std::variant<std::vector<float>, Mapped> data_;
  double sample_rate_ = 0.0;
};

Result<MasterAudio> open_master_mapped(const std::filesystem::path& path);
Result<DecodedAudio> read_caf_file(const std::filesystem::path& path);
// Whether either reader could open the file, without decoding it: the error
// they would give (a missing file is ErrorKind::not_found).
Result<void> check_master_readable(const std::filesystem::path& path);
// Decodes CAF bytes; `path` only names the file in error texts.
Result<DecodedAudio> decode_caf(std::span<const std::byte> bytes,
                                const std::filesystem::path& path);

// Copies the frames from round(start·rate) to round(end·rate) (limited to the
// source; an end before the start gives an empty master) into a new master at
// `destination`; the frame count. A partial destination stays on error.
Result<std::uint64_t> write_caf_range(const std::filesystem::path& source, double start_seconds,
                                      double end_seconds, const std::filesystem::path& destination);

}  // namespace zib
