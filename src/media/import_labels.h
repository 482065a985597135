// Key and tempo hints of a dropped audio file, read before it is decoded: from
// its name ("Pad_F#m 92bpm.wav", "Loop (128)") and, chosen by its extension, from
// an ID3v2 tag (MP3, or an "id3 " chunk of WAV/AIFF), the MP4 item list (tmpo and
// the iTunes "initialkey" item) or the WAV acid chunk. A tag beats the acid chunk,
// which beats the name.
//
// The readers work on a `ByteSource` (exact reads at offsets), so the same code
// reads a file or bytes in memory; nothing reads more than 4 MiB of a chunk, 8 MiB
// of an ID3 tag or an MP4 moov box, or visits more than 64 chunks or boxes at one
// level. Every problem (short read, wrong magic, bad sizes, unparsable text) makes
// its source contribute nothing: the readers never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zib {

// Key and tempo hints; tempi are always within the stated ranges when present.
struct Labels {
  std::optional<std::string> key;   // "C♯ minor", "E♭ major"
  std::optional<std::int64_t> bpm;  // 40-300, from a tag, the acid chunk or "<n>bpm" in the name
  bool key_either_mode = false;     // the key came from a bare note ending the name ("major")
  std::optional<std::int64_t> bpm_guess;  // 60-200, a bare number in the name
  friend bool operator==(const Labels&, const Labels&) = default;
};

inline constexpr std::int64_t kMinLabelBpm = 40, kMaxLabelBpm = 300;
inline constexpr std::int64_t kMinGuessBpm = 60, kMaxGuessBpm = 200;

// Exact reads at byte offsets of a file or a buffer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // The `count` bytes at `offset`; none when fewer are there or the read fails.
  virtual std::optional<std::string> read(std::uint64_t offset, std::size_t count) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::optional<std::string> read(std::uint64_t offset, std::size_t count) const override;

 private:
  std::string_view bytes_;
};

// The hints of the file at `path`: its name, then the tags its extension names.
Labels read_import_labels(const std::filesystem::path& path);

// The hints of a file stem (the name without its extension).
Labels labels_from_name(std::string_view stem_utf8);

// The tag sources of one file, each already range-checked.
struct TagLabels {
  std::optional<std::int64_t> tag_bpm;  // ID3 TBPM or MP4 tmpo
  std::optional<std::string> tag_key;   // ID3 TKEY or the MP4 initialkey item
  std::optional<std::int64_t> acid_bpm;
};
// `extension` lower-case without the period ("mp3", "wav", "m4a").
TagLabels read_tag_labels(std::string_view extension, const ByteSource& file);
// The name's hints with the tags' over them.
Labels merge_labels(Labels from_name, const TagLabels& tags);

// The key name of a note ("F#", "eb", "B♭…": a letter and anything after it) in
// the given mode; none when the first letter is not A-G in either case.
std::optional<std::string> parse_key_name(std::string_view note, bool minor);
// A key text from a tag ("Am", " a minor ", "F#m", "Dbmaj", "AM"); none for others ("8A").
std::optional<std::string> parse_key_text(std::string_view text);

// The text of an ID3v2 text frame's payload (encoding byte, then the text), as UTF-8,
// ending at its first NUL.
std::string id3_text(std::string_view payload);

// The hints of a whole ID3v2 tag (its 10-byte header and frames).
struct Id3Labels {
  std::optional<std::int64_t> bpm;
  std::optional<std::string> key;
};
Id3Labels read_id3_labels(std::string_view tag);

// The boxes of a byte range: each a 32-bit big-endian size and a 4-byte type; a
// size below 8 or past the end ends the list (64-bit sizes are not followed).
struct Mp4Item {
  std::string_view type;
  std::string_view payload;
};
std::vector<Mp4Item> split_mp4_boxes(std::string_view bytes);

// The hints of an MP4 moov box's payload: udta/meta/ilst, items "tmpo" and
// "----" named "initialkey".
Id3Labels read_mp4_item_labels(std::string_view moov_payload);

// The first chunk of a RIFF (little-endian sizes) or FORM (big-endian) file whose
// identifier is `id` (ASCII case ignored) and whose size is at least `least_size`:
// the first min(size, 4 MiB) bytes of its payload.
std::optional<std::string> read_riff_chunk(const ByteSource& file, std::string_view id,
                                           std::uint32_t least_size);
std::optional<std::string> read_riff_chunk(const std::filesystem::path& path, std::string_view id,
                                           std::uint32_t least_size);

// The tempo of a WAV acid chunk's payload (the float at offset 20), when in range.
std::optional<std::int64_t> acid_tempo(std::string_view payload);

// "Labels { key: \"F♯ minor\", bpm: 96, key_either_mode: false, bpm_guess: <none> }"
std::string debug_labels(const Labels& labels);

}  // namespace zib
