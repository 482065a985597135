/*
 * Encodes an export source to MP3 with a LAME library bound at run time. encode_mp3 fetches the
 * table of entry points, configures a handle, writes the ID3 tag to a temporary file, has
 * encode_stream add the audio and fill in the info frame, and then commits the file. One mutex
 * guards the search list and the cached table and also covers the parameter set-up; encoding runs
 * outside it, with a handle for each export. An error return after the file is created drops the
 * OutputFile, which deletes the temporary.
 */
#include "export/mp3_encoder.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "export/file_names.h"
#include "export/output_file.h"
#include "media/id3_tag.h"
#include "platform/shared_library.h"

namespace zib {
namespace {

constexpr const char* kLameSoname = "libmp3lame.so.0";
constexpr int kRate = 48'000;
constexpr std::size_t kBlockFrames = 8'192;
constexpr std::size_t kMp3BufferBytes = 17'440;  // 1.25 x 8192 + 7200, LAME's own sizing rule
constexpr std::size_t kInfoFrameBytes = 2'880;
constexpr std::size_t kWriteBufferBytes = 8'192;

struct LameHandle;
// The entry points of LAME 3.100 that the export uses; every one must exist.
struct LameApi {
  LameHandle* (*init)();
  int (*set_in_samplerate)(LameHandle*, int);
  int (*set_out_samplerate)(LameHandle*, int);
  int (*set_num_channels)(LameHandle*, int);
  int (*set_brate)(LameHandle*, int);
  int (*set_mode)(LameHandle*, int);
  int (*set_quality)(LameHandle*, int);
  int (*set_VBR)(LameHandle*, int);
  int (*set_bWriteVbrTag)(LameHandle*, int);
  int (*set_write_id3tag_automatic)(LameHandle*, int);
  int (*init_params)(LameHandle*);
  int (*close)(LameHandle*);
  int (*encode_buffer_ieee_float)(LameHandle*, const float*, const float*, int, unsigned char*,
                                  int);
  int (*encode_flush)(LameHandle*, unsigned char*, int);
  std::size_t (*get_lametag_frame)(LameHandle*, unsigned char*, std::size_t);
};

std::mutex g_lame_mutex;  // guards the candidate list and the loaded binding
std::vector<std::string> g_candidates = default_mp3_library_candidates();
// Filled by the first successful search and reused from then on. A failed search isn't remembered,
// so the next export looks again.
std::optional<LameApi> g_api;

template <class Fn>
bool bind(const platform::SharedLibrary& lib, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(lib.symbol(name));
  return out != nullptr;
}

// The chain stops at the first missing symbol and the half-filled table is discarded, so callers
// can use each pointer without a null check.
std::optional<LameApi> bind_all(const platform::SharedLibrary& lib) {
  LameApi a{};
  const bool ok =
      bind(lib, "lame_init", a.init) && bind(lib, "lame_set_in_samplerate", a.set_in_samplerate) &&
      bind(lib, "lame_set_out_samplerate", a.set_out_samplerate) &&
      bind(lib, "lame_set_num_channels", a.set_num_channels) &&
      bind(lib, "lame_set_brate", a.set_brate) && bind(lib, "lame_set_mode", a.set_mode) &&
      bind(lib, "lame_set_quality", a.set_quality) && bind(lib, "lame_set_VBR", a.set_VBR) &&
      bind(lib, "lame_set_bWriteVbrTag", a.set_bWriteVbrTag) &&
      bind(lib, "lame_set_write_id3tag_automatic", a.set_write_id3tag_automatic) &&
      bind(lib, "lame_init_params", a.init_params) && bind(lib, "lame_close", a.close) &&
      bind(lib, "lame_encode_buffer_ieee_float", a.encode_buffer_ieee_float) &&
      bind(lib, "lame_encode_flush", a.encode_flush) &&
      bind(lib, "lame_get_lametag_frame", a.get_lametag_frame);
  if (!ok) return std::nullopt;
  return a;
}

Result<LameApi> load_lame() {
  std::lock_guard lock(g_lame_mutex);
  // The table is handed out as a copy, so replacing the candidate list doesn't change the pointers
  // an export in progress is using.
  if (g_api) return *g_api;
  for (const auto& candidate : g_candidates) {
    if (auto lib = platform::SharedLibrary::load(candidate)) {
      // A library that loads but lacks an entry point is passed over, and the search goes on to
      // the next candidate.
      if (auto api = bind_all(*lib)) {
        g_api = api;
        return *api;
      }
    }
  }
  return fail(Error::other(std::string(kMp3EncoderMissing)));
}

Error stopped(int code) {
  return Error::other(fmt::format("the MP3 encoder stopped ({})", code));
}

// `tag_length` is the size of the tag already in the file, and so the offset of the first MP3
// frame, where LAME reserved room for the info frame.
Result<void> encode_stream(const LameApi& lame, LameHandle* h, OutputFile& file,
                           ExportSource& source, std::uint64_t tag_length) {
  std::vector<float> block(2 * kBlockFrames), left(kBlockFrames), right(kBlockFrames);
  std::vector<unsigned char> mp3(kMp3BufferBytes);
  auto write_mp3 = [&](int n) -> Result<void> {
    // LAME returns a byte count or a negative error. Zero is normal, as it may take in samples
    // before it has a whole frame to give out.
    if (n < 0) return fail(stopped(n));
    return file.write(std::span(mp3.data(), static_cast<std::size_t>(n)));
  };
  while (const std::size_t frames = next_export_block(source, block)) {
    // This LAME entry point takes each channel in its own array, so the interleaved block is split
    // first.
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = block[2 * i];
      right[i] = block[2 * i + 1];
    }
    const int n =
        lame.encode_buffer_ieee_float(h, left.data(), right.data(), static_cast<int>(frames),
                                      mp3.data(), static_cast<int>(mp3.size()));
    if (auto r = write_mp3(n); !r) return r;
  }
  // Brings out the frames LAME still holds back; without it the end of the clip would be missing.
  if (auto r = write_mp3(lame.encode_flush(h, mp3.data(), static_cast<int>(mp3.size()))); !r) {
    return r;
  }
  std::array<unsigned char, kInfoFrameBytes> info{};
  // The info frame describes the whole stream, so it is asked for only after the encoder is
  // flushed. LAME returns 0 when there is none and the needed size when the buffer is too small;
  // the range check below rejects both.
  const std::size_t m = lame.get_lametag_frame(h, info.data(), info.size());
  // Flushing here reports a failed write of the audio even when no info frame follows.
  if (auto r = file.flush(); !r) return r;
  // Overwrites the reserved frame in place: after a 300-byte tag the write starts at offset 300,
  // and the audio behind it stays where it is.
  if (m >= 1 && m <= info.size()) return file.write_at(tag_length, std::span(info.data(), m));
  return {};
}

}  // namespace

std::vector<std::string> default_mp3_library_candidates() {
  std::vector<std::string> out;
  const auto dir = platform::executable_dir();
  if (!dir.empty()) out.push_back((dir / kLameSoname).string());
  out.emplace_back(kLameSoname);
  return out;
}

void set_mp3_library_candidates(std::vector<std::string> candidates) {
  std::lock_guard lock(g_lame_mutex);
  g_candidates = std::move(candidates);
  // Dropping the cached table makes the next export search the new list.
  g_api.reset();
}

Result<void> encode_mp3(const std::filesystem::path& final_path, const Recording& rec,
                        ExportSource& source) {
  auto lame = load_lame();
  if (!lame) return fail(lame.error());
  LameHandle* h = lame->init();
  // The codes -2 and -3 are chosen here to tell a failed creation from a failed set-up; they
  // aren't LAME's return values.
  if (!h) return fail(stopped(-2));
  // Placed right after the handle is created, so that each later return closes it. The reference
  // stays valid because `lame` is declared earlier and so outlives this object.
  struct Closer {
    const LameApi& api;
    LameHandle* h;
    ~Closer() { api.close(h); }
  } closer{*lame, h};

  // LAME applies these settings in init_params, so they must all come before it. Equal input and
  // output rates mean that LAME doesn't resample.
  lame->set_in_samplerate(h, kRate);
  lame->set_out_samplerate(h, kRate);
  lame->set_num_channels(h, 2);
  lame->set_VBR(h, 0);  // constant bit rate
  lame->set_brate(h, 320);
  lame->set_mode(h, 1);  // joint stereo
  lame->set_quality(h, 2);
  lame->set_bWriteVbrTag(h, 1);            // reserve the info frame
  lame->set_write_id3tag_automatic(h, 0);  // the tag is ours
  {
    // LAME fills shared tables lazily during set-up; two renders must not race there.
    std::lock_guard lock(g_lame_mutex);
    if (lame->init_params(h) < 0) return fail(stopped(-3));
  }

  auto file = OutputFile::create(temporary_path(final_path, "partial.mp3"), kWriteBufferBytes);
  if (!file) return fail(file.error());
  const auto tag = id3v24_tag(mp3_tag_frames(rec));
  // The tag goes first because its size fixes where the audio, and with it the info frame, begins.
  if (auto r = file->write(tag); !r) return r;
  if (auto r = encode_stream(*lame, h, *file, source, tag.size()); !r) return r;
  return file->commit(final_path);
}

}  // namespace zib
